#pragma once

// Whether the server end of a connection we opened belongs to the service.
// Asked after the connect and before the first byte is sent: a check of the
// listening socket alone would leave a gap in which another user can shut the
// helper down and bind its port.

#include "platform/loopback_peer.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace helper::client {

// Who the service is. Linux: the helper runs as root, so its sockets are owned
// by uid 0. Windows: the process the service manager started (none when the
// service is not running or cannot be asked).
struct GenuineServer {
    std::optional<std::string> user;
    std::optional<std::uint32_t> pid;
};

// What this system tells of the service, asked once per discovery.
GenuineServer genuine_server();

// None when `server` (the owner of the server end) is the service; otherwise
// why not, a phrase that completes "127.0.0.1:PORT is not the helper: ...".
// A pid, where the system names one, decides; otherwise the user does.
inline std::optional<std::string> distrust_reason(const platform::LoopbackPeer& server, const GenuineServer& genuine) {
    if (genuine.pid || server.pid) {
        if (!genuine.pid) return "the helper's service is not running";
        if (!server.pid) return "the process behind its server end cannot be told";
        if (*server.pid != *genuine.pid)
            return "its server end belongs to process " + std::to_string(*server.pid) + ", not to the service (" +
                   std::to_string(*genuine.pid) + ")";
        return std::nullopt;
    }
    if (!server.user) return "the owner of its server end cannot be told";
    if (!genuine.user || *server.user != *genuine.user)
        return "its server end belongs to user " + *server.user + ", not to " +
               (genuine.user ? (*genuine.user == "0" ? std::string("root") : "user " + *genuine.user)
                             : std::string("the service"));
    return std::nullopt;
}

// The owner of the server end of a connection we opened: `ours` as our socket
// sees it (local = our end). The lookup answers for the other end of `ours`.
inline platform::LoopbackPeer server_end_owner(const platform::TcpConnectionEnds& ours) noexcept {
    return platform::loopback_peer(ours);
}

}  // namespace helper::client
