#pragma once

#include "service/hub/api/start_request.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace helper::hub {

// A complete reply, independent of the protocol that carries it.
struct Reply {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    // Further header fields, names in lower case (HTTP/2 requires it).
    std::vector<std::pair<std::string, std::string>> headers = {};
    // A large body shared with other replies, sent instead of `body` when set;
    // it stays alive until the reply has been written.
    std::shared_ptr<const std::string> shared_body = {};

    std::string_view payload() const { return shared_body ? std::string_view(*shared_body) : body; }
};

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";

// Status with a UTF-8 plain-text body.
inline Reply text_reply(unsigned status, std::string body) {
    return {status, std::string(text_plain_utf8), std::move(body)};
}

// What routing looks at; views into the protocol layer's own storage.
struct RequestHead {
    std::string_view method;
    std::string_view target;                       // HTTP/1 request-target (origin or absolute form), HTTP/2 :path
    std::optional<std::string_view> host;          // Host, or :authority over HTTP/2
    std::optional<std::string_view> content_type;
    std::optional<std::string_view> origin;        // every Origin field line, joined by ", "
    std::optional<std::string_view> sec_fetch_site;
};

enum class Route { ping, start, stop, logs, shutdown };

// The handlers behind the five routes. Only `start` takes input, and a token
// that is stopped when its answer is no longer wanted (the client has gone,
// the helper is stopping).
struct Handlers {
    std::function<Reply()> ping;
    std::function<Reply(StartParams, std::stop_token)> start;
    std::function<Reply()> stop;
    std::function<Reply()> logs;
    std::function<Reply()> shutdown;
};

class RouteTable {
public:
    // A start document is a few hundred bytes; anything near this is not one.
    static constexpr std::size_t max_start_body = 1024 * 1024;

    RouteTable(std::uint16_t port, Handlers handlers);

    // First stage, on the head alone: the refusal to send, or the route that
    // accepted. For a route that reads its body the caller reads it next (at
    // most max_start_body bytes) and hands it to respond().
    std::variant<Reply, Route> route_request(const RequestHead& head) const;

    static bool reads_body(Route r) noexcept { return r == Route::start; }
    // Handlers that may block for long (hashing, waiting for a process) must
    // not run on the I/O threads. Shutdown only starts its exit thread.
    static bool blocks(Route r) noexcept { return r == Route::start || r == Route::stop; }

    // Second stage: the accepted route's handler (the start body is decoded
    // first). May block.
    Reply respond(Route route, std::string_view body, std::stop_token stop = {}) const;

    static Reply body_read_error(std::string_view cause);
    static Reply body_too_large();

private:
    // 403 for what a browser sends on behalf of another site.
    std::optional<Reply> refuse_foreign(const RequestHead& head) const;

    std::uint16_t port_;
    Handlers handlers_;
};

}  // namespace helper::hub
