#include "service/hub/http/listener.hpp"

#include "platform/free_memory.hpp"
#include "platform/socket.hpp"
#include "platform/system_log.hpp"
#include "service/hub/http/body_budget.hpp"
#include "service/hub/http/connection.hpp"
#include "service/hub/runtime/work_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <span>
#include <stop_token>
#include <unordered_map>

namespace helper::hub {
namespace {

namespace asio = boost::asio;
using detail::Connection;
using detail::Limits;
using detail::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int backlog = 128;

std::string port_list(std::span<const std::uint16_t> ports) {
    std::string s = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i != 0) s += ", ";
        s += std::to_string(ports[i]);
    }
    return s + "]";
}

// Worded in Chinese on purpose: clients and log readers match this exact text.
std::string no_free_port(std::span<const std::uint16_t> ports, const platform::OsError& e) {
    return "helper: 127.0.0.1 上无可用端口（已试 " + port_list(ports) + "）: " + e.text();
}

bool peer_went_away(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(asio::any_io_executor ex, std::vector<asio::any_io_executor> workers, std::uint16_t port,
           std::vector<RouteRow> routes, WorkPool& pool, std::size_t max_connections)
        : workers_(workers.empty() ? std::vector<asio::any_io_executor>{ex} : std::move(workers)),
          executor_(std::move(ex)),
          acceptor_(executor_),
          table_(port, std::move(routes)),
          pool_(pool),
          done_(executor_, std::chrono::steady_clock::time_point::max()),
          drain_timer_(executor_),
          max_connections_(max_connections) {}

    // Takes the listening socket over; a failure here is not retried on another port.
    boost::system::result<void, std::string> listen(BoundPort bound) {
        auto fail = [&](const platform::OsError& e) {
            return "helper: http bind 127.0.0.1:" + std::to_string(bound.port) +
                   ": error creating server listener: " + e.text();
        };
        boost::system::error_code ec;
        acceptor_.assign(tcp::v4(), bound.socket.get(), ec);
        if (ec) return fail(platform::socket_error(ec.value()));
        bound.socket.release();  // the acceptor's now
        acceptor_.non_blocking(true, ec);
        if (ec) {
            acceptor_.close();
            return fail(platform::socket_error(ec.value()));
        }
        return {};
    }

    asio::awaitable<void> run(ShutdownSignal::Receiver shutdown) {
        auto self = shared_from_this();
        asio::co_spawn(executor_, accept_loop(self), asio::detached);
        // The firing thread keeps no share of the server: if it held the last
        // one, the server would be freed there, after the loops it belongs to.
        // The subscription ends with this frame, so a signal that comes after
        // (the loops may be gone by then) posts nothing.
        const auto subscription = shutdown.on_fire([weak = weak_from_this(), executor = executor_] {
            asio::post(executor, [weak] {
                if (auto server = weak.lock()) server->begin_drain();
            });
        });
        co_await done_.async_wait(use_tuple);
    }

private:
    struct Entry {
        std::weak_ptr<Connection> connection;
        bool evicted = false;
    };

    asio::awaitable<void> accept_loop(std::shared_ptr<Server> /*owner*/) {
        asio::steady_timer pause(executor_);
        while (!draining_) {
            // Round robin over the event loops; a connection stays on its own,
            // its socket made there from the start (a Windows socket can never
            // move to another completion port).
            const auto& worker = workers_[next_worker_++ % workers_.size()];
            auto [ec, socket] = co_await acceptor_.async_accept(worker, use_tuple);
            if (draining_) break;
            if (ec) {
                if (peer_went_away(ec)) continue;
                // Out of descriptors and the like: give the system a moment
                // rather than spin on an error that will not go away by itself.
                pause.expires_after(std::chrono::seconds(1));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            // A second guard only: the core is given an explicit list of handles, so a failure leaks nothing.
            (void)platform::make_non_inheritable(socket.native_handle());
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (live_ - evicting_ >= max_connections_) evict_idlest();
            add(std::move(socket));
        }
    }

    // Everything below runs on the server's own thread, the registry's one
    // guard; connections report their end by posting there.

    void add(tcp::socket socket) {
        const std::uint64_t id = next_id_++;
        ++live_;
        auto conn = std::make_shared<Connection>(
            std::move(socket), table_, pool_, bodies_, stopping_.get_token(),
            [self = shared_from_this(), id] { asio::post(self->executor_, [self, id] { self->gone(id); }); });
        registry_.emplace(id, Entry{conn});
        conn->start();
    }

    void gone(std::uint64_t id) {
        if (auto it = registry_.find(id); it != registry_.end()) {
            if (it->second.evicted) --evicting_;
            registry_.erase(it);
        }
        --live_;
        if (draining_ && live_ == 0) done_.cancel();
    }

    // A fresh client is always served: the connection that has waited
    // longest for its client makes room, one with a handler running only
    // when there is no other.
    void evict_idlest() {
        Entry* victim = nullptr;
        std::shared_ptr<Connection> victim_conn;
        bool victim_busy = true;
        auto victim_since = std::chrono::steady_clock::time_point::max();
        for (auto& [id, entry] : registry_) {
            if (entry.evicted) continue;
            auto c = entry.connection.lock();
            if (!c) continue;
            const bool busy = c->handler_running();
            const auto since = c->last_active();
            if (victim == nullptr || (victim_busy && !busy) || (busy == victim_busy && since < victim_since)) {
                victim = &entry;
                victim_conn = std::move(c);
                victim_busy = busy;
                victim_since = since;
            }
        }
        if (victim == nullptr) return;
        victim->evicted = true;
        ++evicting_;
        victim_conn->force_close();
    }

    std::vector<std::shared_ptr<Connection>> live_connections() {
        std::vector<std::shared_ptr<Connection>> out;
        for (auto& [id, entry] : registry_)
            if (auto c = entry.connection.lock()) out.push_back(std::move(c));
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
        // Requests in progress are answered, within bounds: a client that
        // never finishes its request, or a hash that never ends, must not hold
        // the stop forever. Whatever still runs is given up and left behind.
        drain_timer_.expires_after(Limits::drain);
        drain_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            self->stopping_.request_stop();
            for (auto& c : self->live_connections()) c->force_close();
            self->done_.cancel();
        });
    }

    std::vector<asio::any_io_executor> workers_;
    std::size_t next_worker_ = 0;
    asio::any_io_executor executor_;
    tcp::acceptor acceptor_;
    RouteTable table_;
    WorkPool& pool_;
    // Freed bodies would otherwise stay resident after a burst of large ones.
    BodyBudget bodies_{platform::return_free_memory};
    asio::steady_timer done_;
    asio::steady_timer drain_timer_;
    std::stop_source stopping_;
    bool draining_ = false;
    const std::size_t max_connections_;
    std::size_t live_ = 0;      // connection objects not yet destroyed
    std::size_t evicting_ = 0;  // of which closed to make room
    std::uint64_t next_id_ = 0;
    std::unordered_map<std::uint64_t, Entry> registry_;
};

// Connections may take every descriptor but a reserve for the core's launch.
std::size_t connection_cap() {
    const std::size_t limit = platform::raise_descriptor_limit();
    const std::size_t usable =
        limit > 2 * Limits::reserved_descriptors ? limit - Limits::reserved_descriptors : limit / 2;
    return std::clamp<std::size_t>(usable, 1, Limits::max_connections);
}

using Served = boost::system::result<void, std::string>;

}  // namespace

boost::system::result<BoundPort, std::string> bind_first_free_port(std::span<const std::uint16_t> ports) {
    platform::OsError last;
    for (const std::uint16_t port : ports) {
        auto opened = platform::open_loopback_listener(port, backlog);
        if (!opened) {
            platform::write_diagnostic(
                platform::Diagnostic::bind_failed,
                "helper: bind 127.0.0.1:" + std::to_string(port) + " — " + opened.error().text());
            last = std::move(opened.error());
            continue;
        }
        auto chosen = platform::local_port(opened->get());
        if (!chosen) return no_free_port(ports, chosen.error());
        return BoundPort{.socket = std::move(*opened), .port = *chosen};
    }
    return no_free_port(ports, last);
}

boost::asio::awaitable<Served> serve_control_api(ShutdownSignal::Receiver shutdown, std::vector<RouteRow> routes,
                                                 WorkPool& pool, std::function<void(std::uint16_t)> listening,
                                                 std::vector<boost::asio::any_io_executor> workers) {
    auto bound = bind_first_free_port(port_table);
    if (!bound) co_return Served(boost::system::in_place_error, std::move(bound.error()));
    const std::uint16_t port = bound->port;

    // The pool's threads were made with it, before this.
    auto server = std::make_shared<Server>(co_await asio::this_coro::executor, std::move(workers), port,
                                           std::move(routes), pool, connection_cap());
    if (auto served = server->listen(std::move(*bound)); !served) co_return served;
    platform::write_diagnostic(platform::Diagnostic::listening,
                               "helper: listening on 127.0.0.1:" + std::to_string(port));
    if (listening) listening(port);

    co_await server->run(std::move(shutdown));
    co_return Served{};
}

}  // namespace helper::hub
