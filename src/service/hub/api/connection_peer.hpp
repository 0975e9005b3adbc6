#pragma once

#include "platform/loopback_peer.hpp"

#include <mutex>
#include <optional>

namespace helper::hub {

// Who is at the other end of a connection: asked of the system on the first
// call only (and once more the first time the process is asked for), so a
// connection's requests cost no lookup until a handler needs one. Any thread.
class ConnectionPeer {
public:
    explicit ConnectionPeer(std::optional<platform::TcpConnectionEnds> ends) : ends_(ends) {}
    platform::LoopbackPeer get(platform::PeerDetail detail = platform::PeerDetail::user) const;

private:
    const std::optional<platform::TcpConnectionEnds> ends_;
    mutable std::mutex mutex_;
    mutable std::optional<platform::LoopbackPeer> found_;
    mutable bool process_asked_ = false;
};

}  // namespace helper::hub
