#pragma once

#include "platform/os_error.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>

namespace helper::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// An IPv4 TCP socket listening on 127.0.0.1:port with the given backlog.
// Child processes never inherit it. A port that another socket listens on or
// is bound to is reported as taken; a connection of a former helper still in
// TIME-WAIT does not keep a restarted helper off its port on Linux
// (SO_REUSEADDR, which there never lets two listeners share a port). Windows
// takes the port exclusively (SO_EXCLUSIVEADDRUSE), so that no other process
// can bind it while the helper listens, whatever options it sets.
std::variant<NativeSocket, OsError> open_loopback_listener(std::uint16_t port, int backlog);

std::variant<std::uint16_t, OsError> local_port(NativeSocket s);

void close_socket(NativeSocket s);

// For sockets created by accept(): keep them out of child processes.
void make_non_inheritable(NativeSocket s);

// Raises the process's own limit on open descriptors as far as it may go and
// returns it (POSIX: the soft RLIMIT_NOFILE set to the hard one; Windows has
// no such limit and gives a fixed figure).
std::size_t raise_descriptor_limit() noexcept;

// The system's error for a socket error code as reported by the runtime.
OsError socket_error(int code);

}  // namespace helper::platform
