// Placeholder until the listener lands.
#include "service/hub/listener.hpp"

#include "service/hub/endpoints.hpp"

namespace helper::hub {

boost::asio::awaitable<std::optional<std::string>> serve_control_api(ShutdownSignal::Receiver shutdown) {
    co_return co_await serve_control_api(std::move(shutdown), production_handlers());
}

boost::asio::awaitable<std::optional<std::string>> serve_control_api(ShutdownSignal::Receiver, Handlers) {
    co_return std::string("not implemented");
}

}  // namespace helper::hub
