#pragma once

namespace helper::platform {

// Gives the system back the freed memory that the allocator keeps for reuse.
// glibc keeps it in each thread's arena for good once its mmap threshold has
// risen, so a burst of large request bodies would stay resident after they
// are gone. Costs a walk over the heaps: for the end of a burst, not per request.
void return_free_memory() noexcept;

// Blocks of 1 MiB and more (a log body of long lines is a ring's size) get
// pages of their own, given back as soon as they are freed. glibc would raise
// its mmap threshold to the size of the first such block freed and keep every
// later one in an arena, resident after its reply is gone. Call before the
// first thread starts.
void map_large_blocks_apart() noexcept;

}  // namespace helper::platform
