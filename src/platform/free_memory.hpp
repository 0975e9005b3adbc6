#pragma once

namespace helper::platform {

// Gives the system back the freed memory that the allocator keeps for reuse.
// glibc keeps it in each thread's arena for good once its mmap threshold has
// risen, so a burst of large request bodies would stay resident after they
// are gone. Costs a walk over the heaps: for the end of a burst, not per request.
void return_free_memory() noexcept;

}  // namespace helper::platform
