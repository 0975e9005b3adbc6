#pragma once

namespace helper::platform {

// Puts the calling thread below the I/O threads in the scheduler's eyes, so
// that long CPU-bound work (hashing) never delays a reply. A failure leaves
// the thread as it was: the work still gets done, only with less courtesy.
void lower_current_thread_priority() noexcept;

// Lower still: the calling thread runs only on a processor nothing else
// wants, for work that may be dropped rather than take time from the rest.
void idle_current_thread_priority() noexcept;

}  // namespace helper::platform
