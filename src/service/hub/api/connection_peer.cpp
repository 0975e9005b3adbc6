#include "service/hub/api/connection_peer.hpp"

namespace helper::hub {

platform::LoopbackPeer ConnectionPeer::get(platform::PeerDetail detail) const {
    if (!ends_) return {};
    // Held through the lookup: a second caller waits for the answer rather
    // than asking again.
    std::lock_guard lock(mutex_);
    const bool with_process = detail == platform::PeerDetail::user_and_process;
    if (!found_ || (with_process && !process_asked_)) {
        found_ = platform::loopback_peer(*ends_, detail);
        process_asked_ = process_asked_ || with_process;
    }
    return *found_;
}

}  // namespace helper::hub
