#include "platform/unique_handle.hpp"

#include <windows.h>

namespace helper::platform {

NativeHandle UniqueHandle::invalid() noexcept { return nullptr; }
// Win32 uses both null and INVALID_HANDLE_VALUE for "no handle".
bool UniqueHandle::valid(NativeHandle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }

void UniqueHandle::reset(NativeHandle h) noexcept {
    if (valid(h_)) ::CloseHandle(h_);
    h_ = valid(h) ? h : invalid();
}

}  // namespace helper::platform
