#include "platform/free_memory.hpp"

#include <windows.h>

namespace helper::platform {

// The process heap hands blocks of a body's size back to the system by itself;
// compacting decommits the free space left between smaller ones.
void return_free_memory() noexcept { ::HeapCompact(::GetProcessHeap(), 0); }

// The heap maps blocks of more than 512 KiB on their own already.
void map_large_blocks_apart() noexcept {}

}  // namespace helper::platform
