#pragma once

// Who is at the client end of an accepted loopback connection: the user that
// owns the client's socket and its process.
// Asked of the system on each call (Linux: a sock_diag query on a kept
// netlink socket, a few microseconds; Windows: the TCP owner table, which
// grows with the machine's connections), so callers ask only when they need it.

#include <chrono>
#include <cstddef>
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
    // Windows: the row's owner. Linux: asked for only (PeerDetail), since the
    // socket table names no process and finding one means reading the
    // processes' descriptors (socket_holder); none when not found within
    // its bounds.
    std::optional<std::uint32_t> pid;

    bool operator==(const LoopbackPeer&) const = default;
};

// What a lookup finds out: the process too costs up to socket_holder_time
// on Linux, so only reports ask for it. Windows always tells both.
enum class PeerDetail { user, user_and_process };

// The client end of `ours`, which must be a connection accepted on a
// loopback listener of this process's own network namespace. Never blocks
// for long (the netlink receive has a time limit of 200 ms, the process
// search socket_holder_time) and never throws.
LoopbackPeer loopback_peer(const TcpConnectionEnds& ours, PeerDetail detail = PeerDetail::user) noexcept;

#ifndef _WIN32
// Bounds of one search for a socket's process: a machine with many processes
// or descriptors gives a report without the pid rather than a slow one. The
// time is wall time on a machine that may be busy, where a first look at each
// process's descriptors is slow; reports are few (client_report.hpp), so one
// second each holds no thread for long.
inline constexpr std::size_t socket_holder_processes = 16384;
inline constexpr std::size_t socket_holder_descriptors = 262144;
inline constexpr std::chrono::milliseconds socket_holder_time{1000};

struct SocketHolderLimits {
    std::size_t processes = socket_holder_processes;
    std::size_t descriptors = socket_holder_descriptors;
    std::chrono::steady_clock::time_point deadline;
};

// The process that holds the socket of `inode`: a `proc`/PID/fd/N link that
// reads "socket:[inode]". Processes are looked at in the order `proc` lists
// them, ascending pids for /proc, and the first holder is named: of a socket
// shared across a fork, usually the parent. None when no holder is found
// before a limit is reached.
std::optional<std::uint32_t> socket_holder(const char* proc, std::uint64_t inode,
                                           const SocketHolderLimits& limits) noexcept;
#endif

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
