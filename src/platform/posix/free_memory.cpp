#include "platform/free_memory.hpp"

#include <malloc.h>

namespace helper::platform {

void return_free_memory() noexcept {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace helper::platform
