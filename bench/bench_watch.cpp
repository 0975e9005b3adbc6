// Event-stream watchers for the benchmarks, cheap enough that what is
// measured is the helper, not the client:
//   bench-watch PORT N latency   N streams; for every "stamp T" line, the
//                                time from T (CLOCK_MONOTONIC, ns) to its
//                                receipt, one line per receipt, in ns
//   bench-watch PORT N drain     N streams, read and dropped
// Both print "ready" once every stream has its head, and end when standard
// input closes; latency then prints its receipts.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

std::int64_t now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

struct Watch {
    int fd = -1;
    bool headed = false;
    std::string pending;  // an unfinished line
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench-watch PORT N latency|drain\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int n = std::atoi(argv[2]);
    const bool latency = std::string_view(argv[3]) == "latency";

    const int ep = epoll_create1(0);
    if (ep < 0) fail("epoll_create1");
    std::vector<Watch> watches(static_cast<std::size_t>(n));
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (int i = 0; i < n; ++i) {
        Watch& w = watches[static_cast<std::size_t>(i)];
        w.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (w.fd < 0) fail("socket");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(w.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
        if (write(w.fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) fail("write");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        if (epoll_ctl(ep, EPOLL_CTL_ADD, w.fd, &ev) != 0) fail("epoll_ctl");
    }
    epoll_event in{};
    in.events = EPOLLIN;
    in.data.u32 = static_cast<std::uint32_t>(n);
    if (epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &in) != 0) fail("epoll_ctl stdin");

    std::vector<std::int64_t> receipts;
    receipts.reserve(1 << 20);
    int headed = 0;
    static char buffer[1 << 16];
    std::vector<epoll_event> events(static_cast<std::size_t>(n) + 1);
    for (bool done = false; !done;) {
        const int ready = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail("epoll_wait");
        }
        for (int e = 0; e < ready; ++e) {
            const std::uint32_t i = events[static_cast<std::size_t>(e)].data.u32;
            if (i == static_cast<std::uint32_t>(n)) {
                done = true;  // standard input readable: closed, or told to end
                continue;
            }
            Watch& w = watches[i];
            const ssize_t got = read(w.fd, buffer, sizeof buffer);
            const std::int64_t at = now_ns();  // readable by then: the receipt
            if (got <= 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, w.fd, nullptr);
                continue;
            }
            if (!w.headed) {
                w.headed = true;
                if (++headed == n) {
                    std::printf("ready\n");
                    std::fflush(stdout);
                }
            }
            if (!latency) continue;
            std::string_view data(buffer, static_cast<std::size_t>(got));
            for (;;) {
                const std::size_t end = data.find('\n');
                if (end == std::string_view::npos) {
                    w.pending.append(data);
                    break;
                }
                std::string_view line = data.substr(0, end);
                if (!w.pending.empty()) {
                    w.pending.append(line);
                    line = w.pending;
                }
                constexpr std::string_view stamp = "data: stamp ";
                if (line.starts_with(stamp))
                    receipts.push_back(at - std::strtoll(std::string(line.substr(stamp.size())).c_str(), nullptr, 10));
                w.pending.clear();
                data.remove_prefix(end + 1);
            }
        }
    }
    for (const std::int64_t r : receipts) std::printf("%lld\n", static_cast<long long>(r));
    return 0;
}
