#include "platform/socket.hpp"

#include "platform/posix/descriptor_limit.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace helper::platform {

NativeSocket SocketKind::invalid() noexcept { return -1; }
bool SocketKind::valid(NativeSocket s) noexcept { return s >= 0; }
void SocketKind::close(NativeSocket s) noexcept { ::close(s); }

boost::system::result<UniqueSocket, OsError> open_loopback_listener(std::uint16_t port, int backlog) {
    UniqueSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return last_os_error();
    const int on = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return last_os_error();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), backlog) != 0)
        return last_os_error();
    return s;
}

boost::system::result<std::uint16_t, OsError> local_port(NativeSocket s) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return last_os_error();
    return ntohs(addr.sin_port);
}

boost::system::result<void, OsError> make_non_inheritable(NativeSocket s) {
    if (::fcntl(s, F_SETFD, FD_CLOEXEC) != 0) return last_os_error();
    return {};
}

namespace {
// Written once, before any child is created; read in children only.
rlimit original_limit{};
bool raised_limit = false;
}  // namespace

void restore_original_descriptor_limit() noexcept {
    if (raised_limit) ::setrlimit(RLIMIT_NOFILE, &original_limit);
}

std::size_t raise_descriptor_limit() noexcept {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (!raised_limit) original_limit = lim;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            raised_limit = true;
            lim = raised;
        }
    }
    // Unlimited or absurdly high: the caller caps what it uses anyway.
    constexpr rlim_t most = 1u << 20;
    return static_cast<std::size_t>(lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > most ? most : lim.rlim_cur);
}

OsError socket_error(int code) { return os_error(static_cast<std::uint32_t>(code)); }

}  // namespace helper::platform
