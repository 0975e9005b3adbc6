#pragma once

#include "service/hub/http/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace helper::hub::detail {

// Serves HTTP/1.0 and HTTP/1.1 requests on `conn` until it closes; `preread`
// holds the bytes read while detecting the protocol.
boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, std::string preread);

}  // namespace helper::hub::detail
