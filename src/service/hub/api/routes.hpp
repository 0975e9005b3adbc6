#pragma once

#include "service/hub/api/connection_peer.hpp"
#include "service/hub/runtime/lane.hpp"
#include "service/hub/runtime/reply_stream.hpp"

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
    std::string_view content_type;  // a constant; empty: no Content-Type header
    std::string body;
    // Further header fields, names in lower case (HTTP/2 requires it).
    std::vector<std::pair<std::string, std::string>> headers = {};
    // A large body shared with other replies, sent instead of `body` when set;
    // it stays alive until the reply has been written.
    std::shared_ptr<const std::string> shared_body = {};
    // A body that goes on after the head (an event stream): when set, the
    // runner sends the head without a length and then what this yields.
    std::shared_ptr<ReplyStream> stream = {};

    std::string_view payload() const { return shared_body ? std::string_view(*shared_body) : body; }
};

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";

// Status with a UTF-8 plain-text body.
inline Reply text_reply(unsigned status, std::string body) { return {status, text_plain_utf8, std::move(body)}; }

// What routing looks at; views into the protocol layer's own storage.
struct RequestHead {
    std::string_view method;
    std::string_view target;               // HTTP/1 request-target (origin or absolute form), HTTP/2 :path
    std::optional<std::string_view> host;  // Host, or :authority over HTTP/2
    std::optional<std::string_view> content_type;
    std::optional<std::string_view> origin;  // every Origin field line, joined by ", "
    std::optional<std::string_view> sec_fetch_site;
    std::optional<std::string_view> last_event_id;  // where an event stream resumes
};

// Where a route's handler runs: a lane of the work pool, or (empty) the
// connection's own I/O thread. One that may block for long (hashing, waiting
// for a process) must not run on an I/O thread.
inline constexpr std::optional<Lane> io_thread = std::nullopt;

// What a row asks of the body. `any`: the Content-Type is not looked at and the
// body is not read (the transport drains or drops it). `json`: a Content-Type
// other than a JSON media type is refused, and the body is read before the
// handler runs.
enum class BodyRule { any, json };

constexpr bool takes_body(BodyRule rule) noexcept { return rule == BodyRule::json; }

// What a handler is given. The views are valid for the handler's call only;
// `body` is empty unless the row's rule takes one; `stop` is stopped when the
// answer is no longer wanted (the client has gone, the helper is stopping).
struct Request {
    RequestHead head;
    std::string_view body;
    std::stop_token stop;
    std::shared_ptr<const ConnectionPeer> peer = {};  // none: nobody known

    platform::LoopbackPeer caller(platform::PeerDetail detail = platform::PeerDetail::user) const {
        return peer ? peer->get(detail) : platform::LoopbackPeer{};
    }
};

// A head with its own copy of the fields, for a handler that runs after the
// protocol layer's storage has moved on (on a work-pool lane, after a body
// read took the parser). Views are made on demand, so a move keeps them right.
class OwnedHead {
public:
    explicit OwnedHead(const RequestHead& head);
    RequestHead view() const;

private:
    std::string method_;
    std::string target_;
    std::optional<std::string> host_;
    std::optional<std::string> content_type_;
    std::optional<std::string> origin_;
    std::optional<std::string> sec_fetch_site_;
    std::optional<std::string> last_event_id_;
};

// One route: adding a route is adding one of these.
struct RouteRow {
    std::string_view method;
    std::string_view segment;  // the first path segment, matched as is
    BodyRule body;
    std::optional<Lane> lane;
    std::function<Reply(const Request&)> handler;
};

class RouteTable {
public:
    // A start document is a few hundred bytes; anything near this is not one.
    static constexpr std::size_t max_start_body = std::size_t{1024} * 1024;

    // `rows` are tried in their order; the first that accepts wins.
    RouteTable(std::uint16_t port, std::vector<RouteRow> rows);

    // On the head alone: the refusal to send, or the row that accepted (it
    // lives as long as the table). For a row whose rule takes a body the
    // caller reads it next (at most max_start_body bytes), then runs the
    // row's handler.
    std::variant<Reply, const RouteRow*> route_request(const RequestHead& head) const;

    static Reply body_read_error(std::string_view cause);
    static Reply body_too_large();

private:
    // 403 for what a browser sends on behalf of another site.
    std::optional<Reply> refuse_foreign(const RequestHead& head) const;

    std::string port_;  // as the Host and Origin checks compare it
    std::vector<RouteRow> rows_;
};

}  // namespace helper::hub
