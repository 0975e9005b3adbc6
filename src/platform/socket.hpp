#pragma once

#include "platform/os_error.hpp"

#include <cstdint>
#include <variant>

namespace helper::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// An IPv4 TCP socket listening on 127.0.0.1:port with the given backlog.
// Child processes never inherit it, and no address-reuse option is set, so a
// port that anyone else holds is reported as taken.
std::variant<NativeSocket, OsError> open_loopback_listener(std::uint16_t port, int backlog);

std::variant<std::uint16_t, OsError> local_port(NativeSocket s);

void close_socket(NativeSocket s);

// For sockets created by accept(): keep them out of child processes.
void make_non_inheritable(NativeSocket s);

// The system's error for a socket error code as reported by the runtime.
OsError socket_error(int code);

}  // namespace helper::platform
