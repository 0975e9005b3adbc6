#include "platform/socket.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace helper::platform {

std::variant<NativeSocket, OsError> open_loopback_listener(std::uint16_t port, int backlog) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return last_os_error();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0) {
        OsError e = last_os_error();
        ::close(s);
        return e;
    }
    return s;
}

std::variant<std::uint16_t, OsError> local_port(NativeSocket s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return last_os_error();
    return ntohs(addr.sin_port);
}

void close_socket(NativeSocket s) { ::close(s); }

void make_non_inheritable(NativeSocket s) { ::fcntl(s, F_SETFD, FD_CLOEXEC); }

OsError socket_error(int code) { return os_error(static_cast<std::uint32_t>(code)); }

}  // namespace helper::platform
