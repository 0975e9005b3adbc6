#include "service/windows/service_host.hpp"

#include <cstdio>
#include <cstdlib>

// Command-line arguments are not used.
#ifdef _WIN32
int wmain() {
#else
int main() {
#endif
    const int status = helper::host::run_entry();
    // Threads of a stopped service may still be winding down; they are not waited for.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
