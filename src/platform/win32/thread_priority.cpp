#include "platform/thread_priority.hpp"

#include <windows.h>

namespace helper::platform {

void lower_current_thread_priority() noexcept {
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void idle_current_thread_priority() noexcept { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_IDLE); }

}  // namespace helper::platform
