#include "platform/socket.hpp"

#include <windows.h>
#include <winsock2.h>

namespace helper::platform {
namespace {
OsError last_socket_error() { return os_error(static_cast<std::uint32_t>(::WSAGetLastError())); }
}  // namespace

NativeSocket SocketKind::invalid() noexcept { return INVALID_SOCKET; }
bool SocketKind::valid(NativeSocket s) noexcept { return s != INVALID_SOCKET; }
void SocketKind::close(NativeSocket s) noexcept { ::closesocket(static_cast<SOCKET>(s)); }

boost::system::result<UniqueSocket, OsError> open_loopback_listener(std::uint16_t port, int backlog) {
    UniqueSocket s(
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s) return last_socket_error();
    const auto native = static_cast<SOCKET>(s.get());
    const BOOL on = TRUE;
    if (::setsockopt(native, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return last_socket_error();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    if (::bind(native, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(native, backlog) != 0)
        return last_socket_error();
    return s;
}

boost::system::result<std::uint16_t, OsError> local_port(NativeSocket s) {
    sockaddr_in addr{};
    int len = sizeof addr;
    if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return last_socket_error();
    return ::ntohs(addr.sin_port);
}

boost::system::result<void, OsError> make_non_inheritable(NativeSocket s) {
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) return last_os_error();
    return {};
}

// Sockets are bounded by kernel memory only; this is what the helper allows itself.
std::size_t raise_descriptor_limit() noexcept { return 16384; }

OsError socket_error(int code) { return os_error(static_cast<std::uint32_t>(code)); }

}  // namespace helper::platform
