#include "service/hub/http/http1_response.hpp"

#include "helper_version.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>

namespace helper::hub {
namespace {

// 1xx, 204 and 304 have no content, so no Content-Length either.
bool status_has_content(unsigned status) { return status >= 200 && status != 204 && status != 304; }

void append_number(std::string& out, std::size_t n) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

bool http1_response_has_body(const Reply& reply, const Http1ResponseFraming& framing) {
    return !framing.head_request && status_has_content(reply.status);
}

void http1_response_head(std::string& out, const Reply& reply, const Http1ResponseFraming& framing) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status));
    out.clear();
    out.append(framing.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    append_number(out, reply.status);
    out.append(" ").append(reason.data(), reason.size()).append("\r\n");
    append_field(out, "Server", server_software());
    if (!reply.content_type.empty()) append_field(out, "Content-Type", reply.content_type);
    for (const auto& [name, value] : reply.headers) append_field(out, name, value);
    // Persistence is the default of HTTP/1.1 only; each version states the other case.
    if (framing.version >= 11 && !framing.keep_alive) append_field(out, "Connection", "close");
    if (framing.version < 11 && framing.keep_alive) append_field(out, "Connection", "keep-alive");
    // A HEAD answer carries the length of the full answer's body.
    if (framing.chunked) {
        append_field(out, "Transfer-Encoding", "chunked");
    } else if (status_has_content(reply.status) && !reply.stream) {
        out.append("Content-Length: ");
        append_number(out, reply.payload().size());
        out.append("\r\n");
    }
    out.append("\r\n");
}

}  // namespace helper::hub
