#include "platform/win32/launch_hold.hpp"

// Alone in its object file, so that an executable that defines hold_launch
// itself never links this one.
namespace helper::platform::win32 {

void hold_launch(LaunchPoint) noexcept {}

}  // namespace helper::platform::win32
