#pragma once

#include "platform/socket.hpp"
#include "service/hub/api/routes.hpp"
#include "service/hub/runtime/shutdown_signal.hpp"
#include "service/hub/runtime/work_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace helper::hub {

inline constexpr std::array<std::uint16_t, 5> port_table{49890, 50090, 50190, 50290, 50390};

// A port and the socket listening on it, which the server takes over: the
// port is never let go between its choice and the server's listening, so no
// other process can take it meanwhile.
struct BoundPort {
    platform::UniqueSocket socket;
    std::uint16_t port;
};

// The first of `ports` that can be bound (0: one the system picks), each
// refusal written as a warning; the text of the failure when none can.
boost::system::result<BoundPort, std::string> bind_first_free_port(std::span<const std::uint16_t> ports);

// Serves the Control API on 127.0.0.1 with `routes` as the route table
// until the shutdown signal fires and every connection has finished, with
// blocking handlers on `pool` and `listening` told the port once it listens. Fails with
// its text when no port of the table can be bound or the server cannot listen. Connections are dealt out over `workers`
// (the runtime's event loops; none: the caller's own). The caller's executor
// and each worker must be an event loop run by one thread only: connections
// and the server rely on that instead of strands.
boost::asio::awaitable<boost::system::result<void, std::string>> serve_control_api(
    ShutdownSignal::Receiver shutdown, std::vector<RouteRow> routes, WorkPool& pool,
    std::function<void(std::uint16_t)> listening, std::vector<boost::asio::any_io_executor> workers = {});

}  // namespace helper::hub
