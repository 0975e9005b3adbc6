#include "platform/unique_handle.hpp"

#include <unistd.h>

namespace helper::platform {

NativeHandle HandleKind::invalid() noexcept { return -1; }
bool HandleKind::valid(NativeHandle h) noexcept { return h >= 0; }
void HandleKind::close(NativeHandle h) noexcept { ::close(h); }

}  // namespace helper::platform
