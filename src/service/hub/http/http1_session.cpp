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
#include <optional>
#include <string_view>

namespace helper::hub::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Http1BodyParser = http::request_parser<http::string_body>;
// Windows' completion port issues a read that simply waits: no failed call to save.
#ifdef _WIN32
constexpr bool read_after_loop = false;
#else
constexpr bool read_after_loop = true;
#endif

// Head and body in one gather write; the reply, and so a shared log body,
// stays alive until it has gone out. `head` is the connection's scratch
// string, reused for every response. Most responses fit the socket's send
// buffer: one non-blocking send then finishes them without a trip through
// the event loop, which an asynchronous write takes even when it completes
// at once. A small body is copied behind the head: one contiguous send is a
// plain send(), cheaper in the kernel than a gather sendmsg. Callers pass a
// named reply and `framing` is taken by value: GCC 12 frees a temporary with
// a destructor wrongly when it is made in a condition that awaits (seen as a
// reset connection after "100 Continue").
asio::awaitable<bool> write_reply(tcp::socket& socket, std::string& head, const Reply& reply,
                                  Http1ResponseFraming framing) {
    // Bounds what the reused head string keeps per connection.
    static constexpr std::size_t copied_body_bytes = 2048;
    http1_response_head(head, reply, framing);
    std::string_view body = http1_response_has_body(reply, framing) ? reply.payload() : std::string_view();
    if (body.size() <= copied_body_bytes) {
        head.append(body);
        body = {};
    }
    const std::array buffers{asio::const_buffer(head.data(), head.size()),
                             asio::const_buffer(body.data(), body.size())};
    boost::system::error_code ec;
    const std::size_t sent = body.empty() ? socket.write_some(buffers[0], ec) : socket.write_some(buffers, ec);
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

// What one exchange has settled so far, from its head on.
struct Exchange {
    unsigned version;
    bool head_request;
    bool expect_continue;
    bool keep_alive;
    bool body_pending;  // body bytes still unread on the connection
    std::optional<Reply> reply;
};

// One HTTP/1 connection, as steps: the next head, the body a route wants, the
// answer, and what to do with a body left unread. Each step that waits for
// the client holds its own deadline.
class Http1Session {
public:
    Http1Session(std::shared_ptr<Connection> conn, std::string_view preread)
        : conn_(std::move(conn)), socket_(conn_->socket()), buffer_(Limits::header_bytes) {
        auto b = buffer_.prepare(preread.size());
        asio::buffer_copy(b, asio::buffer(preread));
        buffer_.commit(preread.size());
    }

    asio::awaitable<void> run() {
        bool first_head = true;
        for (;;) {
            Http1HeadParser head;
            if (!co_await read_head(head, first_head)) co_return;
            first_head = false;
            conn_->set_busy(true);

            const auto& req = head.get();
            Exchange x{.version = req.version(),
                       .head_request = req.method() == http::verb::head,
                       .expect_continue = expects_continue(head),
                       .keep_alive = req.keep_alive(),
                       .body_pending = !head.is_done(),
                       .reply = std::nullopt};
            std::string origins;
            if (auto refusal = refuse_http1_head(head)) {
                x.reply = std::move(*refusal);
                x.keep_alive = false;
            } else if (auto routed = conn_->table().route_request(http1_request_head(head, origins));
                       std::holds_alternative<Reply>(routed)) {
                x.reply = std::move(std::get<Reply>(routed));
            } else {
                const RouteRow& route = *std::get<const RouteRow*>(routed);
                // The body step takes the head's fields over: views of the
                // head are taken from where they live after it.
                std::optional<Http1BodyParser> with_body;
                HeldBody body;
                if (takes_body(route.body) && x.body_pending) {
                    if (!co_await read_body(head, with_body, x, body)) co_return;
                }
                const RequestHead request =
                    http1_request_head(with_body ? with_body->get().base() : head.get().base(), origins);
                if (!x.reply) x.reply = co_await conn_->run_route(route, request, std::move(body));
                // An event stream keeps the connection to its end.
                if (x.reply->stream) {
                    co_await serve_event_stream_http1(conn_, std::move(*x.reply), x.version);
                    co_return;
                }
            }

            // A body nobody reads must still be consumed to find the next request;
            // a large one is not worth it. A client that waits for "100 Continue"
            // may never send it, so its next request could not be told from it.
            if (x.body_pending && x.keep_alive) {
                const auto length = head.content_length();
                if (x.expect_continue || (length && *length > Limits::ignored_body_bytes)) x.keep_alive = false;
            }
            if (conn_->draining()) x.keep_alive = false;

            const Http1ResponseFraming framing{
                .version = x.version, .keep_alive = x.keep_alive, .head_request = x.head_request};
            if (!co_await respond(*x.reply, framing)) co_return;
            conn_->set_busy(false);
            if (!x.keep_alive) {
                if (x.body_pending) co_await discard_unread_body();
                co_return;
            }
            if (x.body_pending) {
                if (!co_await skip_unread_body(head)) co_return;
            }
            if (conn_->draining()) co_return;
        }
    }

private:
    // The next request head into `parser`. False when the connection ends
    // here: the client left or stayed silent, or sent what is not HTTP (and is
    // told so once).
    asio::awaitable<bool> read_head(Http1HeadParser& parser, bool first_head) {
        // The first head's deadline started with its first byte, while the
        // protocol was being detected; no later byte moves it.
        std::optional<StepDeadline> head_limit;
        if (first_head) head_limit.emplace(StepDeadline::running(*conn_));
        // After an answer the next request waits its turn behind the other
        // connections of this loop. A pipelined one: without it one client
        // could keep the loop for a whole buffer of requests, since neither
        // parse nor send yields. One still to come: the client cannot have
        // sent it yet, and the reactor's read tries the socket at once, a
        // recv failing with EAGAIN on every request; after the loop's other
        // connections it has mostly arrived (6% more pings/s on two CPUs).
        if (!first_head && (buffer_.size() != 0 || read_after_loop))
            co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        if (buffer_.size() == 0) {
            if (conn_->draining()) co_return false;
            StepDeadline idle(*conn_, Limits::idle);
            auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), use_tuple);
            if (ec) co_return false;
            buffer_.commit(n);
        }

        parser.header_limit(Limits::header_bytes);
        // The parser's own body limit would fail the head on a large Content-Length;
        // what a body may be is the routes' decision.
        parser.body_limit(boost::none);
        // A head that arrived whole, as most do, is parsed in place: Beast's
        // read would parse it the same way but then post its completion.
        boost::system::error_code ec;
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (ec == http::error::need_more) ec = {};
        if (!ec && !parser.is_header_done()) {
            if (!head_limit) head_limit.emplace(*conn_, Limits::header);
            auto [read_ec, n] = co_await http::async_read_header(socket_, buffer_, parser, use_tuple);
            ec = read_ec;
        }
        head_limit.reset();
        if (!ec) co_return true;
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted) co_return false;
        // Not HTTP: say so once and hang up.
        const bool too_large = ec == http::error::header_limit || ec == http::error::buffer_overflow;
        const Reply refusal =
            text_reply(too_large ? 431 : 400, too_large ? "Request header fields too large" : "Bad request");
        co_await respond(refusal, {.version = 11, .keep_alive = false});
        co_return false;
    }

    // The body the route wants, into `body`, or the refusal into x.reply;
    // `parser` holds the head from here on.
    // False when the connection ends here ("100 Continue" could not be sent).
    asio::awaitable<bool> read_body(Http1HeadParser& head, std::optional<Http1BodyParser>& parser, Exchange& x,
                                    HeldBody& body) {
        const auto length = head.content_length();
        // Both refused before a byte of the body is read; the rest cannot be skipped cheaply.
        if (length && *length > RouteTable::max_start_body) {
            x.reply = RouteTable::body_too_large();
            x.keep_alive = false;
            co_return true;
        }
        body.hold = conn_->bodies().hold();
        if (length && !body.hold.grow_to(static_cast<std::size_t>(*length))) {
            x.reply = bodies_busy();
            x.keep_alive = false;
            co_return true;
        }
        StepDeadline limit(*conn_, Limits::body);
        if (x.expect_continue) {
            // The client waits for this before it sends the body.
            static const Reply go_on{100, "", ""};
            if (!co_await write_reply(socket_, head_scratch_, go_on, {.version = x.version})) co_return false;
        }
        parser.emplace(std::move(head));
        parser->body_limit(RouteTable::max_start_body);
        boost::system::error_code ec;
        while (!ec && !parser->is_done()) {
            // One read parses at most a buffer's worth of the body.
            if (!length) reserve_body(parser->get().body(), parser->get().body().size() + buffer_.max_size());
            auto [read_ec, n] = co_await http::async_read_some(socket_, buffer_, *parser, use_tuple);
            ec = read_ec;
            // A chunked body is held as it grows.
            if (!ec && !body.hold.grow_to(parser->get().body().size())) {
                x.reply = bodies_busy();
                break;
            }
        }
        x.body_pending = static_cast<bool>(ec) || !parser->is_done();
        if (!x.body_pending) {
            body.bytes = std::move(parser->get().body());
            co_return true;
        }
        x.keep_alive = false;
        body = {};
        if (x.reply) co_return true;
        if (ec == http::error::body_limit) x.reply = RouteTable::body_too_large();
        else if (ec == http::error::buffer_overflow) x.reply = chunk_framing_too_large();
        else x.reply = RouteTable::body_read_error(ec.message());
        co_return true;
    }

    asio::awaitable<bool> respond(const Reply& reply, Http1ResponseFraming framing) {
        StepDeadline limit(*conn_, Limits::write);
        co_return co_await write_reply(socket_, head_scratch_, reply, framing);
    }

    // A small body left unread on a connection that stays open: read past it
    // to the next request. False when that fails.
    asio::awaitable<bool> skip_unread_body(Http1HeadParser& head) {
        http::request_parser<http::string_body> skip(std::move(head));
        skip.body_limit(Limits::ignored_body_bytes);
        StepDeadline limit(*conn_, Limits::body);
        auto [ec, n] = co_await http::async_read(socket_, buffer_, skip, use_tuple);
        co_return !ec;
    }

    // The last answer went out with the body left unread: closing now would
    // reset the connection, which can destroy the answer in the client's
    // receive buffer. Say we are done, then discard what still arrives, briefly.
    asio::awaitable<void> discard_unread_body() {
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        StepDeadline limit(*conn_, std::chrono::seconds(2));
        std::array<char, std::size_t{16} * 1024> scratch;
        for (std::size_t total = 0; total < std::size_t{16} * 1024 * 1024;) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), use_tuple);
            if (ec) break;
            total += n;
        }
    }

    std::shared_ptr<Connection> conn_;
    tcp::socket& socket_;
    boost::beast::flat_buffer buffer_;
    std::string head_scratch_;  // the response head, its storage reused
};

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, std::string preread) {
    Http1Session session(std::move(conn), preread);
    co_await session.run();
}

}  // namespace helper::hub::detail
