// Demo core: a stand-in for the real core program. Once a second it writes a
// line to its standard error showing its arguments and SAFE_PATHS.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string args;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) args += ' ';
        args += '[';
        args += argv[i];
        args += ']';
    }
    const char* safe_paths = std::getenv("SAFE_PATHS");
    for (unsigned long tick = 1;; ++tick) {
        std::fprintf(stderr, "demo core tick %lu: args %s SAFE_PATHS=%s\n", tick, args.c_str(),
                     safe_paths != nullptr ? safe_paths : "(unset)");
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}
