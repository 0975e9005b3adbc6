#include "service/hub/http/event_stream_http1.hpp"

#include "helper_version.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <tuple>

namespace helper::hub::detail {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the stream's other parties reach on the connection's own thread.
struct StreamState {
    explicit StreamState(const Executor& ex) : timer(ex) {}
    asio::steady_timer timer;  // the keep-alive interval; cancelled to wake the writer
    bool woken = false;
    bool writing = false;

    void wake() {
        woken = true;
        timer.cancel();
    }
};

void append_head(std::string& out, const Reply& reply, bool chunked) {
    out.append(chunked ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n");
    out.append("Server: ").append(server_software()).append("\r\n");
    out.append("Content-Type: ").append(reply.content_type).append("\r\n");
    for (const auto& [name, value] : reply.headers) out.append(name).append(": ").append(value).append("\r\n");
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    out.append(chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n");
}

void append_part(std::string& out, std::string_view part, bool chunked) {
    if (part.empty()) return;
    if (chunked) {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, part.size(), 16).ptr;
        out.append(digits, end).append("\r\n");
    }
    out.append(part);
    if (chunked) out.append("\r\n");
}

// Nothing more is read from a stream's client; reading still tells when it
// has gone, which ends the stream at once instead of at the next write.
asio::awaitable<void> watch_client(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state) {
    char scratch[512];
    for (;;) {
        auto [ec, n] = co_await conn->socket().async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) break;
    }
    conn->close();
    state->wake();
}

}  // namespace

asio::awaitable<void> serve_event_stream_http1(std::shared_ptr<Connection> conn, Reply reply, unsigned version) {
    auto& socket = conn->socket();
    const std::shared_ptr<ReplyStream> stream = std::move(reply.stream);
    const bool chunked = version >= 11;
    auto state = std::make_shared<StreamState>(conn->executor());
    conn->limit_send_buffer();

    stream->on_ready([weak = std::weak_ptr<StreamState>(state), ex = conn->executor()] {
        asio::post(ex, [weak] {
            if (auto s = weak.lock()) s->wake();
        });
    });
    // A stop ends the stream with its final event, unless a write is stuck on
    // a client that does not read: that one is cut at once, so no stream
    // holds the stop.
    conn->on_drain(
        [stream, weak_state = std::weak_ptr<StreamState>(state), weak_conn = std::weak_ptr<Connection>(conn)] {
            stream->end();
            auto s = weak_state.lock();
            auto c = weak_conn.lock();
            if (s && c && s->writing) c->close();
        });
    if (conn->draining()) stream->end();
    asio::co_spawn(conn->executor(), watch_client(conn, state), conn->on_coroutine_end());

    std::string out;
    append_head(out, reply, chunked);
    std::string part;
    // Its own timer: wakes that cancel `state->timer` must not cut a pause short.
    asio::steady_timer pause(conn->executor());
    for (;;) {
        state->woken = false;
        part.clear();
        const bool more = stream->next(part, stream_write_bytes);
        pause.expires_after(stream->pause());
        append_part(out, part, chunked);
        if (!more && chunked) out.append("0\r\n\r\n");
        if (out.empty()) {
            state->timer.expires_after(keep_alive_interval);
            auto [ec] = co_await state->timer.async_wait(use_tuple);
            if (!socket.is_open()) break;
            if (!ec && !state->woken) append_part(out, stream->keep_alive(), chunked);
            continue;
        }
        boost::system::error_code ec;
        {
            const StepDeadline limit(*conn,
                                     more ? Limits::write : std::chrono::steady_clock::duration(stream_final_write));
            state->writing = true;
            std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
            state->writing = false;
        }
        out.clear();
        if (ec || !more) break;
        if (pause.expiry() > std::chrono::steady_clock::now()) {
            std::tie(ec) = co_await pause.async_wait(use_tuple);
            if (!socket.is_open()) break;
        }
    }
    stream->on_ready({});
    conn->on_drain({});
}

}  // namespace helper::hub::detail
