#pragma once

// Who is at the client end of an accepted loopback connection: the user that
// owns the client's socket and, where the system tells it, its process.
// Asked of the system on each call (Linux: a sock_diag query on a kept
// netlink socket, a few microseconds; Windows: the TCP owner table, which
// grows with the machine's connections), so callers ask only when they need it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace helper::platform {

// Both ends of an IPv4 TCP connection as our accepted socket sees them,
// addresses and ports in host byte order.
struct TcpConnectionEnds {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t remote_address = 0;
    std::uint16_t remote_port = 0;
};

struct LoopbackPeer {
    // Linux: the uid in decimal; Windows: the SID of the process's user
    // ("S-1-5-21-..."). None when it cannot be found out (the client has
    // closed its end already, the lookup failed, Wine).
    std::optional<std::string> user;
    // Windows only: Linux's socket table names no process, and finding one
    // means reading every process's descriptors.
    std::optional<std::uint32_t> pid;

    bool operator==(const LoopbackPeer&) const = default;
};

// The client end of `ours`, which must be a connection accepted on a
// loopback listener of this process's own network namespace. Never blocks
// for long (the netlink receive has a time limit) and never throws.
LoopbackPeer loopback_peer(const TcpConnectionEnds& ours) noexcept;

// For reports: "user 1000, pid 4242", "user 1000" without a pid, "user unknown".
inline std::string describe_peer(const LoopbackPeer& peer) {
    std::string text = "user " + peer.user.value_or("unknown");
    if (peer.pid) text += ", pid " + std::to_string(*peer.pid);
    return text;
}

// One row of the Windows TCP owner table, laid out as MIB_TCPROW_OWNER_PID:
// addresses in network byte order, each port in network byte order in the low
// 16 bits of its field (the upper bits are not defined).
struct TcpOwnerRow {
    std::uint32_t state;
    std::uint32_t local_address;
    std::uint32_t local_port;
    std::uint32_t remote_address;
    std::uint32_t remote_port;
    std::uint32_t owning_pid;
};

// The process that owns the client end of `ours`: the row whose local end is
// our remote one and whose remote end is our local one (our own row has them
// the other way round). A matching row with owner 0 (a closed end, or Wine,
// which names no owner) is no answer; another matching row with an owner wins
// over it.
inline std::optional<std::uint32_t> client_process(std::span<const TcpOwnerRow> rows, const TcpConnectionEnds& ours) {
    const auto host_address = [](std::uint32_t net) {
        const auto* b = reinterpret_cast<const unsigned char*>(&net);
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    };
    const auto host_port = [](std::uint32_t field) {
        const auto low = static_cast<std::uint16_t>(field);
        const auto* b = reinterpret_cast<const unsigned char*>(&low);
        return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    };
    for (const TcpOwnerRow& row : rows) {
        if (row.owning_pid != 0 && host_address(row.local_address) == ours.remote_address &&
            host_port(row.local_port) == ours.remote_port && host_address(row.remote_address) == ours.local_address &&
            host_port(row.remote_port) == ours.local_port)
            return row.owning_pid;
    }
    return std::nullopt;
}

}  // namespace helper::platform
