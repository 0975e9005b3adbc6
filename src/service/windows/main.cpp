#include "platform/free_memory.hpp"
#include "platform/process.hpp"
#include "service/windows/service_host.hpp"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

// Command-line arguments are not used.
#ifdef _WIN32
int wmain() {
    // Whatever is loaded from here on (by the system's own libraries too)
    // comes from System32, never from the helper's folder or the path.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#else
int main() {
#endif
    helper::platform::map_large_blocks_apart();
    const int status = helper::host::run_entry();
    // Threads of a stopped service may still be winding down; they are not
    // waited for, except a core launch between creating and resuming the core.
    std::fflush(stdout);
    std::fflush(stderr);
    helper::platform::end_process(static_cast<std::uint32_t>(status));
}
