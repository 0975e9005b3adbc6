#include "platform/loopback_peer.hpp"

#include "platform/socket.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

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
            return {false, std::to_string(msg.idiag_uid)};
        }
    }
}

}  // namespace

LoopbackPeer loopback_peer(const TcpConnectionEnds& ours) noexcept {
    // One per thread: no lock, and a query never waits for another's.
    thread_local UniqueSocket diag;
    thread_local std::uint32_t seq = 0;
    try {
        if (!diag) diag = open_diag_socket();
        if (!diag) return {};
        Answer answer = client_owner(diag.get(), ours, ++seq);
        if (answer.socket_failed) diag.reset();
        return {std::move(answer.uid), std::nullopt};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace helper::platform
