#pragma once

#include "service/hub/http/connection.hpp"

#include <boost/asio/awaitable.hpp>

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace helper::hub::detail {

// Serves cleartext HTTP/2 on `conn` until it closes; `preread` holds the
// connection preface, already read while detecting the protocol.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, std::string preread);

// How a session submits a response: nghttp2_submit_response, unless a test
// has put another in its place (null restores it) to make it fail. Sessions
// take the one in place when they start.
using SubmitResponse = int (*)(nghttp2_session*, std::int32_t, const nghttp2_nv*, std::size_t,
                               const nghttp2_data_provider*);
void replace_submit_response(SubmitResponse submit) noexcept;

}  // namespace helper::hub::detail
