// HTTP/1.0 and HTTP/1.1 on one connection: read a head, route it, read the
// body only when the route wants it, answer, and loop while the connection
// persists.
#include "service/hub/http/http1_session.hpp"

#include "service/hub/http/event_stream_http1.hpp"

#include "service/hub/http/http1_request.hpp"
#include "service/hub/http/http1_response.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>

namespace helper::hub::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Head and body in one gather write; the reply, and so a shared log body,
// stays alive until it has gone out. `head` is the connection's scratch
// string, reused for every response. Most responses fit the socket's send
// buffer: one non-blocking send then finishes them without a trip through
// the event loop, which an asynchronous write takes even when it completes
// at once. Callers pass a named reply and `framing` is taken by value: GCC 12
// frees a temporary with a destructor wrongly when it is made in a condition
// that awaits (seen as a reset connection after "100 Continue").
asio::awaitable<bool> write_reply(tcp::socket& socket, std::string& head, const Reply& reply,
                                  Http1ResponseFraming framing) {
    http1_response_head(head, reply, framing);
    const std::string_view body = http1_response_has_body(reply, framing) ? reply.payload() : std::string_view();
    const std::array buffers{asio::const_buffer(head.data(), head.size()), asio::const_buffer(body.data(), body.size())};
    boost::system::error_code ec;
    const std::size_t sent = socket.write_some(buffers, ec);
    if (!ec && sent == head.size() + body.size()) co_return true;
    if (ec && ec != asio::error::would_block) co_return false;
    boost::beast::buffers_suffix rest(buffers);
    rest.consume(sent);
    auto [write_ec, n] = co_await asio::async_write(socket, rest, use_tuple);
    co_return !write_ec;
}

// Neither the parser's header limit nor its body limit covers a chunk
// header line or the trailer section; the bounded read buffer does: each of
// them must fit in it, as the head must.
Reply chunk_framing_too_large() {
    return RouteTable::body_read_error("a chunk header or the trailer section exceeds " +
                                       std::to_string(Limits::header_bytes) + " bytes");
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, std::string preread) {
    auto& socket = conn->socket();
    std::string head_scratch;
    boost::beast::flat_buffer buffer(Limits::header_bytes);
    {
        auto b = buffer.prepare(preread.size());
        asio::buffer_copy(b, asio::buffer(preread));
        buffer.commit(preread.size());
    }

    // The first head's deadline started with its first byte, while the
    // protocol was being detected; no later byte moves it.
    bool first_head = true;
    for (;;) {
        if (buffer.size() == 0) {
            if (conn->draining()) co_return;
            conn->arm(Limits::idle);
            auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
            if (ec) co_return;
            buffer.commit(n);
        } else if (!first_head) {
            // A pipelined request waits its turn behind the other connections
            // of this loop; without it one client could keep the loop for a
            // whole buffer of requests, since neither parse nor send yields.
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
        }

        Http1HeadParser head_parser;
        head_parser.header_limit(Limits::header_bytes);
        // The parser's own body limit would fail the head on a large Content-Length;
        // what a body may be is the routes' decision.
        head_parser.body_limit(boost::none);
        // A head that arrived whole, as most do, is parsed in place: Beast's
        // read would parse it the same way but then post its completion.
        boost::system::error_code ec;
        buffer.consume(head_parser.put(buffer.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (!ec && !head_parser.is_header_done()) {
            if (!first_head) conn->arm(Limits::header);
            auto [read_ec, n] = co_await http::async_read_header(socket, buffer, head_parser, use_tuple);
            ec = read_ec;
        }
        first_head = false;
        if (ec) {
            if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted) co_return;
            // Not HTTP: say so once and hang up.
            const bool too_large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
            const Reply refusal = text_reply(too_large ? 431 : 400,
                                             too_large ? "Request header fields too large" : "Bad request");
            conn->arm(Limits::write);
            co_await write_reply(socket, head_scratch, refusal, {.version = 11, .keep_alive = false});
            co_return;
        }
        conn->set_busy(true);
        conn->disarm();

        const auto& req = head_parser.get();
        const unsigned version = req.version();
        const bool head_request = req.method() == http::verb::head;
        const bool expect_continue = expects_continue(head_parser);
        bool keep_alive = req.keep_alive();
        bool body_pending = !head_parser.is_done();
        std::optional<Reply> reply;

        std::string origins;
        if (auto refusal = refuse_http1_head(head_parser)) {
            reply = std::move(*refusal);
            keep_alive = false;
        } else if (auto routed = conn->table().route_request(http1_request_head(head_parser, origins));
                   std::holds_alternative<Reply>(routed)) {
            reply = std::move(std::get<Reply>(routed));
        } else {
            const RouteRow& route = *std::get<const RouteRow*>(routed);
            const auto last_event_id = http1_request_head(head_parser, origins).last_event_id;
            std::string body;
            if (route.wants_body && body_pending) {
                const auto length = head_parser.content_length();
                if (length && *length > RouteTable::max_start_body) {
                    // Refused before a byte of it is read; the rest cannot be skipped cheaply.
                    reply = RouteTable::body_too_large();
                    keep_alive = false;
                } else {
                    conn->arm(Limits::body);
                    if (expect_continue) {
                        // The client waits for this before it sends the body.
                        static const Reply go_on{100, "", ""};
                        if (!co_await write_reply(socket, head_scratch, go_on, {.version = version})) co_return;
                    }
                    http::request_parser<http::string_body> body_parser(std::move(head_parser));
                    body_parser.body_limit(RouteTable::max_start_body);
                    auto [ec, n] = co_await http::async_read(socket, buffer, body_parser, use_tuple);
                    conn->disarm();
                    body_pending = static_cast<bool>(ec);
                    if (ec == http::error::body_limit) {
                        reply = RouteTable::body_too_large();
                        keep_alive = false;
                    } else if (ec == http::error::buffer_overflow) {
                        reply = chunk_framing_too_large();
                        keep_alive = false;
                    } else if (ec) {
                        reply = RouteTable::body_read_error(ec.message());
                        keep_alive = false;
                    } else {
                        body = std::move(body_parser.get().body());
                    }
                }
            }
            if (!reply) reply = co_await conn->run_route(route, std::move(body), last_event_id);
            // An event stream keeps the connection to its end.
            if (reply->stream) {
                co_await serve_event_stream_http1(conn, std::move(*reply), version);
                co_return;
            }
        }

        // A body nobody reads must still be consumed to find the next request;
        // a large one is not worth it. A client that waits for "100 Continue"
        // may never send it, so its next request could not be told from it.
        if (body_pending && keep_alive) {
            const auto length = head_parser.content_length();
            if (expect_continue || (length && *length > Limits::ignored_body_bytes)) keep_alive = false;
        }
        if (conn->draining()) keep_alive = false;

        conn->arm(Limits::write);
        if (!co_await write_reply(socket, head_scratch, *reply, {.version = version, .keep_alive = keep_alive,
                                                   .head_request = head_request}))
            co_return;
        conn->set_busy(false);
        if (!keep_alive) {
            if (!body_pending) co_return;
            // The body was left unread: closing now would reset the connection,
            // which can destroy the answer in the client's receive buffer. Say
            // we are done, then discard what still arrives, briefly.
            boost::system::error_code ignored;
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            conn->arm(std::chrono::seconds(2));
            std::array<char, 16 * 1024> scratch;
            for (std::size_t total = 0; total < 16 * 1024 * 1024;) {
                auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
                if (ec) break;
                total += n;
            }
            co_return;
        }

        if (body_pending) {
            http::request_parser<http::string_body> skip(std::move(head_parser));
            skip.body_limit(Limits::ignored_body_bytes);
            conn->arm(Limits::body);
            if (auto [ec, n] = co_await http::async_read(socket, buffer, skip, use_tuple); ec) co_return;
        }
        if (conn->draining()) co_return;
    }
}

}  // namespace helper::hub::detail
