#pragma once

// The points of a launch at which a helper that ends leaves a core behind.
// The shipped helper passes them by; the test build of the helper links its
// own hold_launch (tests/windows/launch_hold.cpp) to stop there, as a helper
// ended at that point would.

namespace helper::platform::win32 {

enum class LaunchPoint {
    created,        // the core exists, suspended, and nothing names it but the launch values
    before_resume,  // recorded, contained and confirmed, not yet resumed
};

void hold_launch(LaunchPoint point) noexcept;

}  // namespace helper::platform::win32
