#pragma once

#include "service/hub/api/routes.hpp"
#include "service/hub/http/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace helper::hub::detail {

// Writes a streamed reply (reply.stream set) on an HTTP/1 connection until
// the stream ends, the client goes, a write misses its deadline or the
// helper stops. HTTP/1.1 sends it chunked, HTTP/1.0 ends it by closing; the
// connection serves nothing after it.
boost::asio::awaitable<void> serve_event_stream_http1(std::shared_ptr<Connection> conn, Reply reply, unsigned version);

}  // namespace helper::hub::detail
