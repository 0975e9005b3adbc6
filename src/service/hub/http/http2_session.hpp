#pragma once

#include "service/hub/http/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace helper::hub::detail {

// Serves cleartext HTTP/2 on `conn` until it closes; `preread` holds the
// connection preface, already read while detecting the protocol.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, std::string preread);

}  // namespace helper::hub::detail
