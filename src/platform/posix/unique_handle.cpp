#include "platform/unique_handle.hpp"

#include <unistd.h>

namespace helper::platform {

NativeHandle UniqueHandle::invalid() noexcept { return -1; }
bool UniqueHandle::valid(NativeHandle h) noexcept { return h >= 0; }

void UniqueHandle::reset(NativeHandle h) noexcept {
    if (valid(h_)) ::close(h_);
    h_ = valid(h) ? h : invalid();
}

}  // namespace helper::platform
