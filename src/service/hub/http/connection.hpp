#pragma once

// One accepted connection of the Control API: its socket, its watchdog, and
// the protocol that serves it (HTTP/1 or, after the HTTP/2 preface, h2c).
// Internal to the listener.
//
// A connection lives on the executor of its socket, which must be an event
// loop run by a single thread: everything it does is then serialised without
// a strand. Other threads reach it only through post (drain, force_close, a
// blocking handler's reply).

#include "service/hub/api/routes.hpp"
#include "service/hub/runtime/work_pool.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace helper::hub::detail {

using tcp = boost::asio::ip::tcp;
using Executor = boost::asio::any_io_executor;

// Time limits the server applies; see the README for the reasons.
struct Limits {
    static constexpr auto idle = std::chrono::seconds(60);    // between requests
    static constexpr auto header = std::chrono::seconds(10);  // first byte to end of head
    static constexpr auto body = std::chrono::seconds(30);    // start request body
    static constexpr auto write = std::chrono::seconds(30);   // one response
    static constexpr auto drain = std::chrono::seconds(10);   // open connections at shutdown
    static constexpr std::size_t header_bytes = std::size_t{16} * 1024;
    static constexpr std::size_t ignored_body_bytes = std::size_t{64} * 1024;  // drained to keep a connection
    static constexpr std::uint32_t h2_max_streams = 100;
    // Kernel send buffer of a connection that carries an event stream (the
    // system's own grows to megabytes): what a watcher that does not read
    // can make the helper hold, and how soon its writes stall and meet the
    // write deadline.
    static constexpr int stream_send_buffer_bytes = 128 * 1024;
    // Descriptors kept back from connections: standard streams, the listener,
    // the event loops' own, the core file, its pipe and process, with room to spare.
    static constexpr std::size_t reserved_descriptors = 64;
    static constexpr std::size_t max_connections = 16384;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `helper_stopping` is stopped when the service stops: handlers then give
    // up. Blocking handlers run on `pool`, which outlives the connection.
    Connection(tcp::socket socket, const RouteTable& table, WorkPool& pool, std::stop_token helper_stopping,
               std::function<void()> on_destroyed);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    void start();
    // Thread-safe. Finish what is in progress, accept nothing new, then close.
    void drain();
    // Thread-safe. Close now.
    void force_close();
    // Thread-safe. When the connection last read, wrote or finished a handler,
    // and whether a handler is running for it now.
    std::chrono::steady_clock::time_point last_active() const noexcept;
    bool handler_running() const noexcept { return handlers_running_.load(std::memory_order_relaxed) != 0; }

    // --- for the protocol runners, on the connection's own thread only ---
    tcp::socket& socket() { return socket_; }
    // Once it carries an event stream: Limits::stream_send_buffer_bytes.
    void limit_send_buffer();
    const Executor& executor() const { return executor_; }
    const RouteTable& table() const { return table_; }
    bool draining() const { return draining_; }
    void set_busy(bool busy) { busy_ = busy; }
    // What draining means for the running protocol (HTTP/2 sends GOAWAY).
    void on_drain(std::function<void()> fn) { on_drain_ = std::move(fn); }
    // The one running time limit: a step that waits for the client sets it
    // (see StepDeadline); when it passes, the connection closes.
    void arm(std::chrono::steady_clock::duration d);
    void disarm();
    void close();
    // The completion of a coroutine that serves this connection: one that
    // ends by a throw is reported and closes the connection.
    std::function<void(std::exception_ptr)> on_coroutine_end();

    // Runs the route's handler; blocking ones on the work pool so the I/O
    // threads keep serving. A start is given up when the connection closes,
    // when the helper stops, and (here) when the client hangs up while it
    // waits. Resumes on the connection's executor.
    // `row` belongs to table(). `head` need only be valid for this call: a
    // handler on a lane is given a copy.
    boost::asio::awaitable<Reply> run_route(const RouteRow& row, const RequestHead& head, std::string body);
    // Callback form for the HTTP/2 runner; `request_gone` stops when the
    // stream is reset.
    void run_route(const RouteRow& row, const RequestHead& head, std::string body, const std::stop_token& request_gone,
                   std::function<void(Reply)> done);

private:
    boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
    boost::asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
    void do_drain();
    void fail(const std::exception_ptr& failure);
    void touch() noexcept;
    void watch_client();
    void stop_watching_client();

    tcp::socket socket_;
    Executor executor_;
    const RouteTable& table_;
    WorkPool& pool_;
    std::function<void()> on_destroyed_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::function<void()> on_drain_;
    bool draining_ = false;
    bool busy_ = false;
    bool closed_ = false;
    bool failed_ = false;
    bool watching_client_ = false;
    std::stop_source closing_;  // stopped by close()
    std::stop_token helper_stopping_;
    std::atomic<std::chrono::steady_clock::rep> last_active_;
    std::atomic<int> handlers_running_{0};
    std::shared_ptr<const ConnectionPeer> peer_;  // shared with the handlers' requests
};

// The time limit of one step of a protocol runner (a head, a body, a write):
// set when made, lifted when it goes out of scope, so that no path leaves a
// step's limit running into the next one.
class StepDeadline {
public:
    StepDeadline(Connection& conn, std::chrono::steady_clock::duration limit) : conn_(&conn) { conn.arm(limit); }
    // Takes over the limit already running: the first head's, set at its first
    // byte while the protocol was being detected.
    static StepDeadline running(Connection& conn) { return StepDeadline(&conn); }
    StepDeadline(StepDeadline&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    StepDeadline(const StepDeadline&) = delete;
    StepDeadline& operator=(const StepDeadline&) = delete;
    StepDeadline& operator=(StepDeadline&&) = delete;
    ~StepDeadline() {
        if (conn_ != nullptr) conn_->disarm();
    }

private:
    explicit StepDeadline(Connection* conn) : conn_(conn) {}
    Connection* conn_;
};

}  // namespace helper::hub::detail
