#pragma once

// The head of an HTTP/1 response, written straight into one string. Beast's
// message and serializer cost more per request than the rest of a ping
// (field nodes, a type-erased buffer sequence walked several times); a reply
// here is a status and a handful of known fields, so the head is built in
// one pass and goes out with the body in one gather write.

#include "service/hub/api/routes.hpp"

#include <string>

namespace helper::hub {

struct Http1ResponseFraming {
    unsigned version = 11;      // the request's: 10 or 11
    bool keep_alive = true;     // what the connection does after this response
    bool head_request = false;  // the head of the full answer, no body
    // A streamed reply's body (reply.stream) has no length: chunked, or
    // (HTTP/1.0) ended by the close of the connection.
    bool chunked = false;
};

// Status line and fields up to and including the empty line, written over
// `out` (whose storage is reused). The body to send after it is
// reply.payload(), unless http1_response_has_body says there is none.
void http1_response_head(std::string& out, const Reply& reply, const Http1ResponseFraming& framing);

// Whether a body follows the head (for a streamed reply, the runner sends it).
bool http1_response_has_body(const Reply& reply, const Http1ResponseFraming& framing);

}  // namespace helper::hub
