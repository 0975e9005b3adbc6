// Core program for the benchmarks; what it does is chosen by its first
// argument (the start request's `arg`), details by the second (`ipc_auth`).
// Output goes to standard error, which the helper captures.
//   idle                 wait to be stopped
//   lines N:direct       N lines of 80 bytes, one write each, then exit
//   lines N:buffered     the same through a 64 KiB buffer
//   stream               a line every millisecond until stopped
//   stamped N:MS         N lines MS ms apart, each "stamp " and the
//                        CLOCK_MONOTONIC time of its write in ns, then exit
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <time.h>
#include <unistd.h>

namespace {

constexpr std::size_t line_bytes = 80;

bool write_all(const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// "line 0000001234 " then filler to 79 bytes and a line feed: each line is
// distinct, so the last lines can be checked exactly.
void make_line(char* out, unsigned long i) {
    std::snprintf(out, line_bytes, "line %010lu ", i);
    const std::size_t head = std::strlen(out);
    for (std::size_t k = head; k < line_bytes - 1; ++k) out[k] = static_cast<char>('a' + (k + i) % 26);
    out[line_bytes - 1] = '\n';
}

int lines(unsigned long n, bool buffered) {
    char line[line_bytes];
    if (!buffered) {
        for (unsigned long i = 0; i < n; ++i) {
            make_line(line, i);
            if (!write_all(line, line_bytes)) return 1;
        }
        return 0;
    }
    static char buf[64 * 1024];
    std::size_t used = 0;
    for (unsigned long i = 0; i < n; ++i) {
        if (used + line_bytes > sizeof buf) {
            if (!write_all(buf, used)) return 1;
            used = 0;
        }
        make_line(buf + used, i);
        used += line_bytes;
    }
    return write_all(buf, used) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "idle";
    if (mode == "lines" && argc > 2) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[2], &end, 10);
        return lines(n, std::string_view(end) == ":buffered");
    }
    if (mode == "stamped" && argc > 2) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[2], &end, 10);
        const long ms = *end == ':' ? std::strtol(end + 1, nullptr, 10) : 1;
        const timespec pause_between{ms / 1000, (ms % 1000) * 1000 * 1000};
        for (unsigned long i = 0; i < n; ++i) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            char line[line_bytes];
            const int len = std::snprintf(line, sizeof line, "stamp %lld\n",
                                          static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            if (!write_all(line, static_cast<std::size_t>(len))) return 1;
            nanosleep(&pause_between, nullptr);
        }
        return 0;
    }
    if (mode == "stream") {
        char line[line_bytes];
        const timespec ms{0, 1000 * 1000};
        for (unsigned long i = 0;; ++i) {
            make_line(line, i);
            if (!write_all(line, line_bytes)) return 1;
            nanosleep(&ms, nullptr);
        }
    }
    for (;;) pause();
}
