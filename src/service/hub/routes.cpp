// Placeholder route table: ping only, until the full table lands.
#include "service/hub/routes.hpp"

namespace helper::hub {

RouteTable::RouteTable(std::uint16_t port, Handlers handlers) : port_(port), handlers_(std::move(handlers)) {}

std::variant<Reply, Route> RouteTable::route_request(const RequestHead& head) const {
    std::string_view path = head.target.substr(0, head.target.find('?'));
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::string_view segment = path.substr(0, path.find('/'));
    if (head.method == "GET" && segment == "ping") return Route::ping;
    return text_reply(405, "HTTP method not allowed");
}

Reply RouteTable::respond(Route route, std::string_view) const {
    if (route == Route::ping) return handlers_.ping();
    return text_reply(405, "HTTP method not allowed");
}

Reply RouteTable::body_read_error(std::string_view cause) {
    return text_reply(400, "Request body read error: " + std::string(cause));
}

Reply RouteTable::body_too_large() { return text_reply(413, "Request body too large"); }

}  // namespace helper::hub
