#include "platform/thread_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace helper::platform {

// On Linux both calls act on one thread when given its thread id.
void lower_current_thread_priority() noexcept {
    const pid_t tid = ::gettid();
    // Batch: its wake-ups never preempt an I/O thread; nice 10: about a tenth
    // of an I/O thread's share of a busy core.
    sched_param param{};
    ::sched_setscheduler(tid, SCHED_BATCH, &param);
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 10);
}

void idle_current_thread_priority() noexcept {
    sched_param param{};
    ::sched_setscheduler(::gettid(), SCHED_IDLE, &param);
}

}  // namespace helper::platform
