#include "service/hub/api/connection_peer.hpp"

namespace helper::hub {

platform::LoopbackPeer ConnectionPeer::get() const {
    if (!ends_) return {};
    // Held through the lookup: a second caller waits for the answer rather
    // than asking again.
    std::lock_guard lock(mutex_);
    if (!found_) found_ = platform::loopback_peer(*ends_);
    return *found_;
}

}  // namespace helper::hub
