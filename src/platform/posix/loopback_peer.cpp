#include "platform/loopback_peer.hpp"

#include "platform/socket.hpp"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace helper::platform {
namespace {

// The kernel answers within the send; this bounds only a kernel that does not.
constexpr timeval receive_limit{0, 200000};  // 200 ms

UniqueSocket open_diag_socket() {
    UniqueSocket s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (s && ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit) != 0) s.reset();
    return s;
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

struct Answer {
    bool socket_failed = false;  // a timeout or a broken socket: the next query opens another
    std::optional<std::string> uid;
    std::uint64_t inode = 0;
};

// The uid that owns the client end of `ours`, or none. A socket no process
// holds any more (in TIME-WAIT, or closed and still sending) has no inode, and
// its uid (0 for TIME-WAIT) says nothing of who connected.
Answer client_owner(int diag, const TcpConnectionEnds& ours, std::uint32_t seq) {
    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its exact ends
    request.header.nlmsg_seq = seq;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // The client's socket: its source is our remote end.
    request.body.id.idiag_sport = htons(ours.remote_port);
    request.body.id.idiag_dport = htons(ours.local_port);
    request.body.id.idiag_src[0] = htonl(ours.remote_address);
    request.body.id.idiag_dst[0] = htonl(ours.local_address);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof request))
        return {true, std::nullopt};
    alignas(nlmsghdr) unsigned char reply[1024];
    for (;;) {
        const ssize_t got = ::recv(diag, reply, sizeof reply, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return {true, std::nullopt};
        }
        int left = static_cast<int>(got);
        for (auto* m = reinterpret_cast<const nlmsghdr*>(reply); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            // A late answer to an earlier query that timed out.
            if (m->nlmsg_seq != seq) continue;
            // An error (ENOENT: no such socket) or anything but the answer.
            if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY || m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
            inet_diag_msg msg;
            std::memcpy(&msg, NLMSG_DATA(m), sizeof msg);
            // Without a connection of these ends the kernel answers with a
            // listener on the client's address and port, if there is one.
            const inet_diag_sockid& asked = request.body.id;
            if (msg.id.idiag_sport != asked.idiag_sport || msg.id.idiag_dport != asked.idiag_dport ||
                msg.id.idiag_src[0] != asked.idiag_src[0] || msg.id.idiag_dst[0] != asked.idiag_dst[0])
                return {};
            if (msg.idiag_inode == 0) return {};
            return {false, std::to_string(msg.idiag_uid), msg.idiag_inode};
        }
    }
}

std::optional<std::uint32_t> number_of(const char* name) {
    std::uint32_t n = 0;
    const char* end = name + std::strlen(name);
    const auto [at, ec] = std::from_chars(name, end, n);
    if (ec != std::errc{} || at != end || at == name) return std::nullopt;
    return n;
}

struct Directory {
    explicit Directory(int fd) : dir(fd < 0 ? nullptr : ::fdopendir(fd)) {
        if (fd >= 0 && dir == nullptr) ::close(fd);
    }
    ~Directory() {
        if (dir != nullptr) ::closedir(dir);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    DIR* dir;
};

}  // namespace

std::optional<std::uint32_t> socket_holder(const char* proc, std::uint64_t inode,
                                           const SocketHolderLimits& limits) noexcept {
    char wanted[40];
    const int wanted_size =
        std::snprintf(wanted, sizeof wanted, "socket:[%llu]", static_cast<unsigned long long>(inode));
    const Directory processes(::open(proc, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (processes.dir == nullptr) return std::nullopt;
    std::size_t processes_seen = 0;
    std::size_t descriptors_seen = 0;
    while (const dirent* p = ::readdir(processes.dir)) {
        const auto pid = number_of(p->d_name);
        if (!pid) continue;
        if (++processes_seen > limits.processes || std::chrono::steady_clock::now() >= limits.deadline)
            return std::nullopt;
        char fd_dir[32];
        std::snprintf(fd_dir, sizeof fd_dir, "%u/fd", *pid);
        // A process that ended meanwhile, or a kernel thread's empty table.
        const Directory fds(::openat(::dirfd(processes.dir), fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fds.dir == nullptr) continue;
        while (const dirent* f = ::readdir(fds.dir)) {
            if (f->d_name[0] == '.') continue;
            // The clock is read now and then: a process may hold a million descriptors.
            if (++descriptors_seen > limits.descriptors ||
                (descriptors_seen % 256 == 0 && std::chrono::steady_clock::now() >= limits.deadline))
                return std::nullopt;
            char target[sizeof wanted];
            const ssize_t n = ::readlinkat(::dirfd(fds.dir), f->d_name, target, sizeof target);
            if (n == wanted_size && std::memcmp(target, wanted, static_cast<std::size_t>(n)) == 0) return pid;
        }
    }
    return std::nullopt;
}

LoopbackPeer loopback_peer(const TcpConnectionEnds& ours, PeerDetail detail) noexcept {
    // One per thread: no lock, and a query never waits for another's.
    thread_local UniqueSocket diag;
    thread_local std::uint32_t seq = 0;
    try {
        if (!diag) diag = open_diag_socket();
        if (!diag) return {};
        Answer answer = client_owner(diag.get(), ours, ++seq);
        if (answer.socket_failed) diag.reset();
        std::optional<std::uint32_t> pid;
        if (answer.uid && detail == PeerDetail::user_and_process) {
            SocketHolderLimits limits;
            limits.deadline = std::chrono::steady_clock::now() + socket_holder_time;
            pid = socket_holder("/proc", answer.inode, limits);
        }
        return {std::move(answer.uid), pid};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace helper::platform
