#pragma once

#include "platform/os_error.hpp"
#include "platform/unique_handle.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>

namespace helper::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// A socket is no handle on Windows: it has its own "none" and is closed by closesocket.
struct SocketKind {
    using Native = NativeSocket;
    static Native invalid() noexcept;
    static bool valid(Native s) noexcept;
    static void close(Native s) noexcept;
};

using UniqueSocket = UniqueOwner<SocketKind>;

// An IPv4 TCP socket listening on 127.0.0.1:port with the given backlog.
// Child processes never inherit it. A port that another socket listens on or
// is bound to is reported as taken; a connection of a former helper still in
// TIME-WAIT does not keep a restarted helper off its port on Linux
// (SO_REUSEADDR, which there never lets two listeners share a port). Windows
// takes the port exclusively (SO_EXCLUSIVEADDRUSE), so that no other process
// can bind it while the helper listens, whatever options it sets.
boost::system::result<UniqueSocket, OsError> open_loopback_listener(std::uint16_t port, int backlog);

boost::system::result<std::uint16_t, OsError> local_port(NativeSocket s);

// For sockets created by accept(): keep them out of child processes.
boost::system::result<void, OsError> make_non_inheritable(NativeSocket s);

// Raises the process's own limit on open descriptors as far as it may go and
// returns it (POSIX: the soft RLIMIT_NOFILE set to the hard one; Windows has
// no such limit and gives a fixed figure).
std::size_t raise_descriptor_limit() noexcept;

// The system's error for a socket error code as reported by the runtime.
OsError socket_error(int code);

}  // namespace helper::platform
