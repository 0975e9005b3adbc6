#include "platform/free_memory.hpp"

#include <malloc.h>

namespace helper::platform {

void return_free_memory() noexcept {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

void map_large_blocks_apart() noexcept {
#ifdef __GLIBC__
    // A fixed threshold also keeps glibc from moving it, or the trim threshold.
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

}  // namespace helper::platform
