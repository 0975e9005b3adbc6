#include "service/hub/listener.hpp"

#include "platform/socket.hpp"
#include "platform/stderr_line.hpp"
#include "service/hub/connection.hpp"
#include "service/hub/endpoints.hpp"
#include "service/hub/lifecycle.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <thread>
#include <unordered_map>

namespace helper::hub {
namespace {

namespace asio = boost::asio;
using detail::Connection;
using detail::Limits;
using detail::Strand;
using detail::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int backlog = 128;

std::string port_list() {
    std::string s = "[";
    for (std::size_t i = 0; i < port_table.size(); ++i) {
        if (i != 0) s += ", ";
        s += std::to_string(port_table[i]);
    }
    return s + "]";
}

std::string no_free_port(const platform::OsError& e) {
    return "helper: 127.0.0.1 上无可用端口（已试 " + port_list() + "）: " + e.text();
}

// First port of the table that can be bound, probed with a throwaway socket.
std::variant<std::uint16_t, std::string> probe_ports() {
    platform::OsError last;
    for (const std::uint16_t port : port_table) {
        auto probe = platform::open_loopback_listener(port, backlog);
        if (auto* e = std::get_if<platform::OsError>(&probe)) {
            platform::write_stderr_line("helper: bind 127.0.0.1:" + std::to_string(port) + " — " + e->text());
            last = std::move(*e);
            continue;
        }
        const auto s = std::get<platform::NativeSocket>(probe);
        auto chosen = platform::local_port(s);
        platform::close_socket(s);
        if (auto* e = std::get_if<platform::OsError>(&chosen)) return no_free_port(*e);
        return std::get<std::uint16_t>(chosen);
    }
    return no_free_port(last);
}

bool peer_went_away(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(asio::any_io_executor ex, std::vector<asio::any_io_executor> workers, std::uint16_t port,
           Handlers handlers)
        : workers_(workers.empty() ? std::vector<asio::any_io_executor>{ex} : std::move(workers)),
          strand_(asio::make_strand(ex)),
          acceptor_(strand_),
          table_(port, std::move(handlers)),
          done_(strand_, std::chrono::steady_clock::time_point::max()),
          drain_timer_(strand_) {}

    // The server's own bind: a failure here is not retried on another port.
    std::optional<std::string> bind(std::uint16_t port) {
        auto fail = [&](const platform::OsError& e) {
            return "helper: http bind 127.0.0.1:" + std::to_string(port) +
                   ": error creating server listener: " + e.text();
        };
        auto opened = platform::open_loopback_listener(port, backlog);
        if (auto* e = std::get_if<platform::OsError>(&opened)) return fail(*e);
        const auto s = std::get<platform::NativeSocket>(opened);
        boost::system::error_code ec;
        acceptor_.assign(tcp::v4(), s, ec);
        if (!ec) acceptor_.non_blocking(true, ec);
        if (ec) {
            if (acceptor_.is_open()) acceptor_.close();
            else platform::close_socket(s);
            return fail(platform::socket_error(ec.value()));
        }
        return std::nullopt;
    }

    asio::awaitable<void> run(ShutdownSignal::Receiver shutdown) {
        auto self = shared_from_this();
        asio::co_spawn(strand_, accept_loop(self), asio::detached);
        shutdown.on_fire([self] { asio::post(self->strand_, [self] { self->begin_drain(); }); });
        co_await done_.async_wait(use_tuple);
    }

private:
    asio::awaitable<void> accept_loop(std::shared_ptr<Server> /*owner*/) {
        asio::steady_timer pause(strand_);
        while (!draining_) {
            // Round robin over the event loops; a connection stays on its own,
            // its socket made there from the start (a Windows socket can never
            // move to another completion port).
            const auto& worker = workers_[next_worker_++ % workers_.size()];
            auto [ec, socket] = co_await acceptor_.async_accept(worker, use_tuple);
            if (draining_) break;
            if (ec) {
                if (peer_went_away(ec)) continue;
                // Out of descriptors and the like: give the system a moment.
                pause.expires_after(std::chrono::seconds(1));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            platform::make_non_inheritable(socket.native_handle());
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            add(std::move(socket));
        }
    }

    void add(tcp::socket socket) {
        auto strand = asio::make_strand(socket.get_executor());
        ++live_;
        auto conn = std::make_shared<Connection>(std::move(socket), strand, table_, [self = shared_from_this()] {
            asio::post(self->strand_, [self] { self->connection_gone(); });
        });
        {
            std::lock_guard lock(registry_mutex_);
            registry_[conn.get()] = conn;
        }
        conn->start();
    }

    void connection_gone() {
        --live_;
        if (draining_ && live_ == 0) done_.cancel();
    }

    std::vector<std::shared_ptr<Connection>> live_connections() {
        std::vector<std::shared_ptr<Connection>> out;
        std::lock_guard lock(registry_mutex_);
        for (auto it = registry_.begin(); it != registry_.end();) {
            if (auto c = it->second.lock()) {
                out.push_back(std::move(c));
                ++it;
            } else {
                it = registry_.erase(it);
            }
        }
        return out;
    }

    void begin_drain() {
        if (draining_) return;
        draining_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (auto& c : live_connections()) c->drain();
        if (live_ == 0) {
            done_.cancel();
            return;
        }
        // A client that never finishes its request must not hold the stop forever.
        drain_timer_.expires_after(Limits::drain);
        drain_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            for (auto& c : self->live_connections()) c->force_close();
        });
    }

    std::vector<asio::any_io_executor> workers_;
    std::size_t next_worker_ = 0;
    Strand strand_;
    tcp::acceptor acceptor_;
    RouteTable table_;
    asio::steady_timer done_;
    asio::steady_timer drain_timer_;
    bool draining_ = false;
    std::size_t live_ = 0;
    std::mutex registry_mutex_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> registry_;
};

}  // namespace

boost::asio::awaitable<std::optional<std::string>> serve_control_api(
    ShutdownSignal::Receiver shutdown, std::vector<boost::asio::any_io_executor> workers) {
    co_return co_await serve_control_api(std::move(shutdown), production_handlers(), std::move(workers));
}

boost::asio::awaitable<std::optional<std::string>> serve_control_api(
    ShutdownSignal::Receiver shutdown, Handlers handlers, std::vector<boost::asio::any_io_executor> workers) {
    auto probed = probe_ports();
    if (auto* failure = std::get_if<std::string>(&probed)) co_return std::move(*failure);
    const std::uint16_t port = std::get<std::uint16_t>(probed);

    auto server = std::make_shared<Server>(co_await asio::this_coro::executor, std::move(workers), port,
                                           std::move(handlers));
    if (auto failure = server->bind(port)) co_return failure;
    platform::write_stderr_line("helper: listening on 127.0.0.1:" + std::to_string(port));
    announce_listening(port);

    co_await server->run(std::move(shutdown));
    co_return std::nullopt;
}

// ---------------------------------------------------------------- Connection

namespace detail {

Connection::Connection(tcp::socket socket, Strand strand, const RouteTable& table,
                       std::function<void()> on_destroyed)
    : socket_(std::move(socket)),
      strand_(std::move(strand)),
      table_(table),
      on_destroyed_(std::move(on_destroyed)),
      timer_(strand_) {}

Connection::~Connection() { on_destroyed_(); }

void Connection::start() {
    // The coroutines own the connection from their creation on: they may
    // start later, on another thread, after the caller has let go.
    asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, watchdog(shared_from_this()), asio::detached);
}

void Connection::drain() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->do_drain(); });
}

void Connection::force_close() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->close(); });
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
    deadline_ = std::chrono::steady_clock::now() + d;
    if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
}

void Connection::disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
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
        preread.append(buf, n);
        arm(Limits::header);
    }
    if (preread == preface)
        co_await serve_http2(self, std::move(preread));
    else
        co_await serve_http1(self, std::move(preread));
    close();
}

void Connection::run_route(Route route, std::string body, std::function<void(Reply)> done) {
    if (!RouteTable::blocks(route)) return done(table_.respond(route, body));
    auto self = shared_from_this();
    auto job = [self, route, body = std::move(body), done = std::move(done)]() mutable {
        Reply reply = self->table_.respond(route, body);
        asio::post(self->strand_, [self, done = std::move(done), reply = std::move(reply)]() mutable {
            done(std::move(reply));
        });
    };
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
        // No thread to spare: serve it here rather than not at all.
        job();
    }
}

asio::awaitable<Reply> Connection::run_route(Route route, std::string body) {
    if (!RouteTable::blocks(route)) co_return table_.respond(route, body);
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
        [this, route, &body](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            run_route(route, std::move(body), [shared](Reply reply) { (*shared)(std::move(reply)); });
        },
        asio::use_awaitable);
}

}  // namespace detail
}  // namespace helper::hub
