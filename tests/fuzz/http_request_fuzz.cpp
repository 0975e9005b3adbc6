// Raw bytes as one connection's requests: Beast parses them with the
// listener's limits and its bounded read buffer, the head checks and the
// route table answer with stub handlers, the start route's decoding its
// document as the helper's does. No input may crash, and no refusal may get
// as far as a handler's action.
#include "fuzz_checks.hpp"
#include "service/hub/http/http1_request.hpp"
#include "service/hub/api/routes.hpp"
#include "service/hub/api/start_request.hpp"

#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace {

namespace http = boost::beast::http;
using helper::hub::Reply;
using helper::hub::RequestHead;
using helper::hub::BodyRule;
using helper::hub::Request;
using helper::hub::RouteRow;
using helper::hub::RouteTable;
using helper::hub::io_thread;
using helper::hub::Lane;

constexpr std::size_t header_limit = 16 * 1024;
constexpr std::uint16_t port = 49890;

// Handlers that got as far as acting (a start: past its document).
int handler_calls = 0;

const RouteTable& table() {
    static const RouteTable t(port, [] {
        auto stub = [](const Request&) {
            ++handler_calls;
            return Reply{200, "text/plain; charset=utf-8", ""};
        };
        auto start = [](const Request& request) {
            auto params = helper::hub::read_start_document(request.body);
            if (!params) return params.error();
            FUZZ_CHECK(is_utf8(params->path) && is_utf8(params->arg));
            ++handler_calls;
            return Reply{200, "text/plain; charset=utf-8", ""};
        };
        // The helper's routes, as far as the head and the body decide.
        return std::vector<RouteRow>{
            {"GET", "ping", BodyRule::any, io_thread, stub},
            {"POST", "start", BodyRule::json, Lane::hashing, start},
            {"POST", "stop", BodyRule::any, Lane::core, stub},
            {"GET", "logs", BodyRule::any, io_thread, stub},
            {"POST", "shutdown", BodyRule::any, io_thread, stub},
        };
    }());
    return t;
}

void check_reply(const Reply& r, int calls_before) {
    switch (r.status) {
    case 200:
        FUZZ_CHECK(handler_calls == calls_before + 1);
        return;
    case 400: case 403: case 405: case 413: case 415: case 501:
        FUZZ_CHECK(handler_calls == calls_before);
        FUZZ_CHECK((r.status == 405) == std::any_of(r.headers.begin(), r.headers.end(),
                                                    [](const auto& h) { return h.first == "allow"; }));
        FUZZ_CHECK(r.content_type == "text/plain; charset=utf-8");
        FUZZ_CHECK(!r.body.empty() && r.body.back() != '\n');
        FUZZ_CHECK(is_utf8(r.body));
        return;
    default:
        FUZZ_CHECK(!"unexpected status");
    }
}

// One request from the front of `in`; false when the connection would end.
bool serve_one(std::string_view& in) {
    boost::system::error_code ec;
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(header_limit);
    head_parser.body_limit(boost::none);
    std::size_t used = head_parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == http::error::need_more) head_parser.put_eof(ec);
    if (ec || !head_parser.is_header_done()) return false;
    in.remove_prefix(used);

    const bool keep_alive = head_parser.get().keep_alive();
    const int calls_before = handler_calls;
    if (auto refusal = helper::hub::refuse_http1_head(head_parser)) {
        check_reply(*refusal, calls_before);
        return false;
    }
    std::string origins;
    const RequestHead head = helper::hub::http1_request_head(head_parser, origins);

    auto routed = table().route_request(head);
    if (auto* refusal = std::get_if<Reply>(&routed)) {
        check_reply(*refusal, calls_before);
        return keep_alive && head_parser.is_done();
    }
    const RouteRow& route = *std::get<const RouteRow*>(routed);
    // Reading the body takes the parser's fields: the handler is given a copy.
    const helper::hub::OwnedHead kept(head);
    std::string body;
    if (takes_body(route.body) && !head_parser.is_done()) {
        const auto length = head_parser.content_length();
        if (length && *length > RouteTable::max_start_body) {
            check_reply(RouteTable::body_too_large(), calls_before);
            return false;
        }
        http::request_parser<http::string_body> body_parser(std::move(head_parser));
        body_parser.body_limit(RouteTable::max_start_body);
        // The connection's read buffer holds at most header_limit bytes: a
        // chunk header or trailer section that does not fit is refused.
        while (!ec && !body_parser.is_done() && !in.empty()) {
            const std::size_t window = std::min(in.size(), header_limit);
            used = body_parser.put(boost::asio::buffer(in.data(), window), ec);
            in.remove_prefix(used);
            if (ec == http::error::need_more) {
                ec = {};
                if (used == 0 && window == header_limit) {
                    check_reply(RouteTable::body_read_error("buffer full"), calls_before);
                    return false;
                }
                if (used == 0) break;
            }
        }
        if (!ec && !body_parser.is_done()) body_parser.put_eof(ec);
        if (ec == http::error::body_limit) {
            check_reply(RouteTable::body_too_large(), calls_before);
            return false;
        }
        if (ec) {
            check_reply(RouteTable::body_read_error(ec.message()), calls_before);
            return false;
        }
        body = std::move(body_parser.get().body());
        check_reply(route.handler({.head = kept.view(), .body = body, .stop = {}}), calls_before);
        return keep_alive;
    }
    check_reply(route.handler({.head = head, .body = body, .stop = {}}), calls_before);
    return keep_alive && head_parser.is_done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (int i = 0; i < 16 && !in.empty() && serve_one(in); ++i) {
    }
    return 0;
}
