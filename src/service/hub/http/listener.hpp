#pragma once

#include "service/hub/api/routes.hpp"
#include "service/hub/runtime/shutdown_signal.hpp"
#include "service/hub/runtime/work_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace helper::hub {

inline constexpr std::array<std::uint16_t, 5> port_table{49890, 50090, 50190, 50290, 50390};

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
