#pragma once

// A client of the helper's control API for programs on the same machine.
//
// Every call finds the helper anew: it tries the ports in table order and
// takes the first one whose server end belongs to the service (root's socket
// on Linux; the service's own process on Windows), checked on the connected
// socket before anything is sent. A listener of anyone else is refused, its
// reason kept in skipped(), and the next port tried, so neither a start's
// ipc_auth nor any request ever reaches an impostor. The helper may come back
// on another port after a restart; the next call finds it there.
//
// Calls are synchronous and throw: NoHelper when no port has a trusted helper,
// Refused when the helper refused (a start whose file is not the core, a 4xx
// or 5xx answer), Failed when a trusted connection broke. Not thread-safe:
// one Client per thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/event_parser.hpp"

namespace helper::client {

inline constexpr std::array<std::uint16_t, 5> ports{49890, 50090, 50190, 50290, 50390};

struct NoHelper : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The core as the ping answer's fields tell it.
struct CoreStatus {
    std::uint16_t port = 0;
    std::string server;  // "mirondel-helper/0.1.0"
    std::string digest;  // of the one core the helper runs
    std::string state;   // "none", "running" or "exited"
    std::optional<std::uint32_t> pid;
    std::optional<int> exit_code;
};

struct StartRequest {
    std::string path;
    std::string arg;
    std::optional<std::string> home_dir;
    std::optional<std::string> ipc_auth;  // handed to the core; sent to a trusted helper only
    std::optional<std::string> restart;   // "no", "on-failure" or "always"
};

// A log event's data in the stream's JSON format.
struct LogEntry {
    std::string text;
    std::string time;                  // RFC 3339, UTC, milliseconds
    std::optional<std::uint64_t> run;  // the core run it belongs to
    std::optional<std::uint32_t> pid;  // none: the helper wrote it (a launch error)
};

// Which data a follow's log events carry: the entry's text, or a LogEntry's JSON.
enum class EventFormat { text, json };

struct ClientOptions {
    std::vector<std::uint16_t> ports{client::ports.begin(), client::ports.end()};
    // A reply that takes longer fails that port (not the event stream).
    std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};
    // A connect on loopback is made at once, or after a retransmission or two
    // when the listener's queue was full: a listener that keeps it full (one
    // that never accepts) must not hold the discovery for the io_timeout.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(3)};
};

class Client {
public:
    explicit Client(ClientOptions options = {});

    CoreStatus status();
    // The status document as the helper wrote it (JSON); none from a helper
    // older than the route, which answers 404: status() tells what it can.
    std::optional<std::string> status_document();
    // Launched, or Refused with the helper's text (a 200 with a body is a refusal).
    void start(const StartRequest& request);
    // The helper's answer, empty when no core was recorded.
    std::string stop();
    void shutdown();
    // The entries the ring holds, oldest first, each without its final line feed.
    std::vector<std::string> logs();

    // Follows /events from after `last_id` (empty: the whole ring) and calls
    // `on_event` for each event until it returns false. A broken stream or a
    // helper that ends is followed again, on whatever port the helper is then
    // found, from the last id seen; while no helper answers it tries again
    // every `retry` until `keep_trying` says no (then NoHelper is thrown).
    void follow(
        std::string last_id, const std::function<bool(const Event&)>& on_event,
        std::chrono::milliseconds retry = std::chrono::milliseconds(200),
        const std::function<bool()>& keep_trying = [] { return true; }, EventFormat format = EventFormat::text);

    // Polls the core's state until it is `state` ("none", "running",
    // "exited") or `timeout` has passed; true when it was reached.
    bool wait_for(const std::string& state, std::chrono::milliseconds timeout,
                  std::chrono::milliseconds poll = std::chrono::milliseconds(50));

    // The ports refused on the last discovery, each with its reason.
    const std::vector<std::string>& skipped() const { return skipped_; }

private:
    struct Impl;
    ClientOptions options_;
    std::vector<std::string> skipped_;
};

// The body of a start.
std::string start_document(const StartRequest& request);

// A log event's data in the JSON format; none when it is not one.
std::optional<LogEntry> parse_log_entry(std::string_view data);

// Splits a /logs body into its entries.
std::vector<std::string> split_log_body(std::string_view body);

}  // namespace helper::client
