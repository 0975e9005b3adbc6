#pragma once

// What an HTTP/1 request head must satisfy before any route sees it, and the
// protocol-neutral view of it that routing takes. Kept apart from the session
// so that the checks can be driven without a socket.

#include "service/hub/api/routes.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <string>

namespace helper::hub {

using Http1HeadParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

// A refusal for a head whose Host or framing this server cannot trust: the
// connection closes after it, since where its body ends is unknown.
std::optional<Reply> refuse_http1_head(const Http1HeadParser& parser);

// The routing view of a parsed head. Every Origin field line counts, so
// `origins` receives them joined by ", " (the view points into it or into the
// fields).
RequestHead http1_request_head(const boost::beast::http::request_header<>& req, std::string& origins);
inline RequestHead http1_request_head(const Http1HeadParser& parser, std::string& origins) {
    return http1_request_head(parser.get().base(), origins);
}

// An HTTP/1.1 client that waits for "100 Continue" before it sends the body
// (HTTP/1.0 clients cannot ask for it).
bool expects_continue(const Http1HeadParser& parser);

}  // namespace helper::hub
