#include "service/hub/runtime/lifecycle.hpp"

#include <mutex>

namespace helper::hub {
namespace {

struct Installed {
    std::mutex mutex;
    LifecycleHooks hooks;
};

// Never destroyed: the exit thread may run while static destructors would.
Installed& installed() {
    static auto* i = new Installed;
    return *i;
}

LifecycleHooks current() {
    auto& i = installed();
    std::lock_guard lock(i.mutex);
    return i.hooks;
}

}  // namespace

void set_lifecycle_hooks(LifecycleHooks hooks) {
    auto& i = installed();
    std::lock_guard lock(i.mutex);
    i.hooks = std::move(hooks);
}

void announce_listening(std::uint16_t port) {
    if (auto hook = current().listening) hook(port);
}

void announce_exit() {
    if (auto hook = current().before_exit) hook();
}

}  // namespace helper::hub
