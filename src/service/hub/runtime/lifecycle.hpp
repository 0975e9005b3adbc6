#pragma once

#include <cstdint>
#include <functional>

namespace helper::hub {

// What the service host wants to hear of the server's life. The hub itself
// never talks to a service manager; the host hands these to the supervisor
// and the server.
struct LifecycleHooks {
    // The port once the server listens on it.
    std::function<void(std::uint16_t port)> listening;
    // Called on the shutdown endpoint's exit thread right before the process
    // ends with status 0, so the host can report its end first.
    std::function<void()> before_exit;
};

}  // namespace helper::hub
