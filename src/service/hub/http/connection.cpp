#include "service/hub/http/connection.hpp"

#include "platform/system_log.hpp"
#include "service/hub/http/http1_session.hpp"
#include "service/hub/http/http2_session.hpp"
#include "service/hub/runtime/work_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>

namespace helper::hub::detail {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct RequestStop {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
};

// A handler's own stop, requested by whichever of its causes comes first.
struct Cancellation {
    std::stop_source stop;
    std::optional<std::stop_callback<RequestStop>> on_close, on_helper_stop, on_request_gone;

    Cancellation(const std::stop_token& closing, const std::stop_token& helper_stopping,
                 const std::stop_token& request_gone) {
        on_close.emplace(closing, RequestStop{&stop});
        on_helper_stop.emplace(helper_stopping, RequestStop{&stop});
        on_request_gone.emplace(request_gone, RequestStop{&stop});
    }
};

// Taken at accept: a handler on a lane may ask after the socket has closed.
std::optional<platform::TcpConnectionEnds> ends_of(const tcp::socket& socket) {
    boost::system::error_code local_ec, remote_ec;
    const auto local = socket.local_endpoint(local_ec);
    const auto remote = socket.remote_endpoint(remote_ec);
    if (local_ec || remote_ec || !local.address().is_v4() || !remote.address().is_v4()) return std::nullopt;
    return platform::TcpConnectionEnds{local.address().to_v4().to_uint(), local.port(),
                                       remote.address().to_v4().to_uint(), remote.port()};
}

}  // namespace

Connection::Connection(tcp::socket socket, const RouteTable& table, WorkPool& pool, std::stop_token helper_stopping,
                       std::function<void()> on_destroyed)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      table_(table),
      pool_(pool),
      on_destroyed_(std::move(on_destroyed)),
      timer_(executor_),
      helper_stopping_(std::move(helper_stopping)),
      last_active_(std::chrono::steady_clock::now().time_since_epoch().count()),
      peer_(std::make_shared<const ConnectionPeer>(ends_of(socket_))) {}

Connection::~Connection() { on_destroyed_(); }

void Connection::start() {
    // The coroutines own the connection from their creation on: they may
    // start later, on another thread, after the caller has let go.
    asio::co_spawn(executor_, run(shared_from_this()), on_coroutine_end());
    asio::co_spawn(executor_, watchdog(shared_from_this()), on_coroutine_end());
}

std::function<void(std::exception_ptr)> Connection::on_coroutine_end() {
    return [self = shared_from_this()](const std::exception_ptr& failure) {
        if (failure) self->fail(failure);
    };
}

// A throw that escapes a coroutine is a fault of the helper, not of the
// client: said once, since every coroutine of the connection may end with
// it, and the connection goes, as it would if its client had gone.
void Connection::fail(const std::exception_ptr& failure) {
    if (!failed_) {
        failed_ = true;
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the text above stands
        }
        platform::write_diagnostic(platform::Diagnostic::connection_failed, "helper: a connection failed: " + what);
    }
    close();
}

void Connection::drain() {
    asio::post(executor_, [self = shared_from_this()] { self->do_drain(); });
}

void Connection::force_close() {
    asio::post(executor_, [self = shared_from_this()] { self->close(); });
}

std::chrono::steady_clock::time_point Connection::last_active() const noexcept {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last_active_.load(std::memory_order_relaxed)));
}

void Connection::touch() noexcept {
    last_active_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void Connection::do_drain() {
    if (draining_ || closed_) return;
    draining_ = true;
    if (on_drain_) return on_drain_();
    // HTTP/1 between requests (or still detecting): nothing to finish.
    if (!busy_) close();
}

// Moving the timer costs a cancellation and a wake-up, several times per
// request; only a deadline earlier than the timer's needs it. A later one is
// picked up when the timer fires.
void Connection::arm(std::chrono::steady_clock::duration d) {
    const auto now = std::chrono::steady_clock::now();
    last_active_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    deadline_ = now + d;
    if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
}

void Connection::limit_send_buffer() {
    // Best effort: a refusal leaves the system's buffer, still bounded.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(Limits::stream_send_buffer_bytes), ignored);
}

void Connection::disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    closing_.request_stop();
}

asio::awaitable<void> Connection::watchdog(std::shared_ptr<Connection> /*owner*/) {
    while (!closed_) {
        co_await timer_.async_wait(use_tuple);
        if (closed_) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline_) {
            close();
            break;
        }
        if (timer_.expiry() <= now) timer_.expires_at(deadline_);
    }
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    // The runners try sends (and the client watch a peek) synchronously
    // first: those must fail with would_block, never wait on an event loop.
    boost::system::error_code mode_ec;
    socket_.non_blocking(true, mode_ec);
    if (mode_ec) {
        close();
        co_return;
    }
    std::string preread;
    arm(Limits::idle);
    // Enough bytes to tell the HTTP/2 preface from an HTTP/1 request line.
    while (preread.size() < preface.size() && preface.starts_with(preread)) {
        char buf[64];
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf, preface.size() - preread.size()), use_tuple);
        if (ec) {
            close();
            co_return;
        }
        // From the first byte on: dripping the rest cannot extend it.
        if (preread.empty()) arm(Limits::header);
        preread.append(buf, n);
    }
    if (preread == preface) co_await serve_http2(self, std::move(preread));
    else co_await serve_http1(self, std::move(preread));
    close();
}

void Connection::run_route(const RouteRow& row, const RequestHead& head, std::string body,
                           const std::stop_token& request_gone, std::function<void(Reply)> done) {
    if (!row.lane) return done(row.handler({.head = head, .body = body, .stop = {}, .peer = peer_}));
    auto cancellation = std::make_shared<Cancellation>(closing_.get_token(), helper_stopping_, request_gone);
    handlers_running_.fetch_add(1, std::memory_order_relaxed);
    // The row lives in the table, which the connection keeps alive through `self`;
    // the head's fields travel with the job, beside the body.
    pool_.post(*row.lane, [self = shared_from_this(), &row, owned = OwnedHead(head), body = std::move(body),
                           cancellation, done = std::move(done)]() mutable {
        Reply reply = row.handler(
            {.head = owned.view(), .body = body, .stop = cancellation->stop.get_token(), .peer = self->peer_});
        cancellation.reset();
        asio::post(self->executor_, [self, done = std::move(done), reply = std::move(reply)]() mutable {
            self->handlers_running_.fetch_sub(1, std::memory_order_relaxed);
            self->touch();
            done(std::move(reply));
        });
    });
}

asio::awaitable<Reply> Connection::run_route(const RouteRow& row, const RequestHead& head, std::string body) {
    if (!row.lane) co_return row.handler({.head = head, .body = body, .stop = {}, .peer = peer_});
    watch_client();
    Reply reply = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
        [this, &row, &head, &body](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            run_route(row, head, std::move(body), {}, [shared](Reply reply) { (*shared)(std::move(reply)); });
        },
        asio::use_awaitable);
    stop_watching_client();
    co_return reply;
}

// Nothing else reads the socket while an HTTP/1 handler runs: a readable
// socket then means the client has hung up (or, rarely, sent its next
// request early, which shows it is still there).
void Connection::watch_client() {
    if (closed_) return;
    watching_client_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec || !self->watching_client_ || self->closed_) return;
        self->watching_client_ = false;
        boost::system::error_code peek_ec;
        char c;
        const std::size_t n = self->socket_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, peek_ec);
        if (peek_ec == asio::error::would_block) return self->watch_client();
        if (peek_ec || n == 0) self->close();
    });
}

void Connection::stop_watching_client() {
    if (!watching_client_) return;
    watching_client_ = false;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

}  // namespace helper::hub::detail
