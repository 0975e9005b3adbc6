#include "platform/unique_handle.hpp"

#include <windows.h>

namespace helper::platform {

NativeHandle HandleKind::invalid() noexcept { return nullptr; }
// Win32 uses both null and INVALID_HANDLE_VALUE for "no handle".
bool HandleKind::valid(NativeHandle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
void HandleKind::close(NativeHandle h) noexcept { ::CloseHandle(h); }

}  // namespace helper::platform
