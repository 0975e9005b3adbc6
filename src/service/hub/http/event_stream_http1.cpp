#include "service/hub/http/event_stream_http1.hpp"

#include "service/hub/http/http1_response.hpp"
#include "service/hub/http/stream_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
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
    explicit StreamState(const Executor& ex) : signal(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer signal;  // never expires; cancelled to wake the writer
    bool woken = false;
    bool writing = false;

    void wake() {
        woken = true;
        signal.cancel();
    }
};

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
    // HTTP/1.0 has no chunks: the end of the connection ends the body.
    const bool chunked = version >= 11;
    auto state = std::make_shared<StreamState>(conn->executor());
    auto pump = std::make_shared<StreamPump>(conn->executor(), reply.stream);
    conn->limit_send_buffer();

    pump->start([weak = std::weak_ptr<StreamState>(state)] {
        if (auto s = weak.lock()) s->wake();
    });
    // A stop ends the stream with its final event, unless a write is stuck on
    // a client that does not read: that one is cut at once, so no stream
    // holds the stop.
    conn->on_drain([weak_pump = std::weak_ptr<StreamPump>(pump), weak_state = std::weak_ptr<StreamState>(state),
                    weak_conn = std::weak_ptr<Connection>(conn)] {
        auto p = weak_pump.lock();
        auto s = weak_state.lock();
        auto c = weak_conn.lock();
        if (!p || !s || !c) return;
        p->end();
        if (s->writing) c->close();
        s->wake();
    });
    if (conn->draining()) pump->end();
    asio::co_spawn(conn->executor(), watch_client(conn, state), conn->on_coroutine_end());

    std::string out;
    http1_response_head(out, reply, {.version = version, .keep_alive = chunked, .chunked = chunked});
    for (;;) {
        state->woken = false;
        const std::string_view part = pump->pending();
        const bool last = pump->last();
        append_part(out, part, chunked);
        pump->sent(part.size());
        if (last && chunked) out.append("0\r\n\r\n");
        if (out.empty()) {
            if (!state->woken) co_await state->signal.async_wait(use_tuple);
            if (!socket.is_open()) break;
            continue;
        }
        boost::system::error_code ec;
        {
            const StepDeadline limit(*conn, pump->write_limit());
            state->writing = true;
            std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
            state->writing = false;
        }
        out.clear();
        if (ec || last) break;
    }
    pump->stop();
    conn->on_drain({});
}

}  // namespace helper::hub::detail
