#include "service/hub/http/http1_request.hpp"

#include "service/hub/api/field_text.hpp"

#include <string_view>
#include <vector>

namespace helper::hub {
namespace {

namespace http = boost::beast::http;

// The elements of every line of a list-valued field, in order; empty
// elements are skipped as the list syntax allows.
std::vector<std::string_view> list_elements(const http::fields& fields, http::field name) {
    std::vector<std::string_view> out;
    auto [first, last] = fields.equal_range(name);
    for (auto it = first; it != last; ++it) {
        std::string_view v = it->value();
        for (;;) {
            const std::size_t comma = v.find(',');
            if (const auto e = trim_ows(v.substr(0, comma)); !e.empty()) out.push_back(e);
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return out;
}

std::optional<std::string_view> field_value(const http::fields& fields, std::string_view name) {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->value();
}

}  // namespace

std::optional<Reply> refuse_http1_head(const Http1HeadParser& parser) {
    const auto& req = parser.get();
    const auto hosts = req.count(http::field::host);
    if (hosts > 1) return text_reply(400, "Bad request: more than one Host header");
    // HTTP/1.0 clients may omit it, and some still do.
    if (hosts == 0 && req.version() >= 11)
        return text_reply(400, "Bad request: an HTTP/1.1 request needs a Host header");

    if (req.count(http::field::transfer_encoding) == 0) return std::nullopt;
    // Framing the parser might read one way and a proxy or this server
    // another: refused, never guessed, so that no body is taken for a request.
    if (req.version() < 11) return text_reply(400, "Bad request: Transfer-Encoding in an HTTP/1.0 request");
    if (req.count(http::field::content_length) != 0)
        return text_reply(400, "Bad request: both Transfer-Encoding and Content-Length");
    const auto codings = list_elements(req, http::field::transfer_encoding);
    if (codings.empty() || !iequals(codings.back(), "chunked") || !parser.chunked())
        return text_reply(400, "Bad request: chunked must be the last transfer coding");
    if (codings.size() > 1) return text_reply(501, "Not implemented: transfer codings other than chunked");
    return std::nullopt;
}

RequestHead http1_request_head(const http::request_header<>& req, std::string& origins) {
    std::optional<std::string_view> origin;
    auto [first, last] = req.equal_range(http::field::origin);
    if (first != last && std::next(first) == last) {
        origin = first->value();
    } else if (first != last) {
        origins.clear();
        for (auto it = first; it != last; ++it) {
            if (it != first) origins += ", ";
            origins += it->value();
        }
        origin = origins;
    }
    return RequestHead{
        .method = req.method_string(),
        .target = req.target(),
        .host = field_value(req, "Host"),
        .content_type = field_value(req, "Content-Type"),
        .origin = origin,
        .sec_fetch_site = field_value(req, "Sec-Fetch-Site"),
        .last_event_id = field_value(req, "Last-Event-ID"),
    };
}

bool expects_continue(const Http1HeadParser& parser) {
    const auto& req = parser.get();
    if (req.version() < 11) return false;
    for (std::string_view e : list_elements(req, http::field::expect)) {
        if (iequals(e, "100-continue")) return true;
    }
    return false;
}

}  // namespace helper::hub
