#include "service/hub/api/routes.hpp"

#include "service/hub/api/field_text.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace helper::hub {
namespace {

enum class Refusal { path_mismatch, method_mismatch, unsupported_media_type };

unsigned status_of(Refusal r) noexcept {
    switch (r) {
    case Refusal::path_mismatch: return 404;
    case Refusal::method_mismatch: return 405;
    case Refusal::unsupported_media_type: return 415;
    }
    return 500;
}

Reply reply_for(Refusal r) {
    switch (r) {
    case Refusal::path_mismatch: return {404, "", ""};
    case Refusal::method_mismatch: return text_reply(405, "HTTP method not allowed");
    case Refusal::unsupported_media_type: return text_reply(415, "The request's content-type is not supported");
    }
    return {500, "", ""};
}

// The methods that some route takes for this first segment; a 405 must list
// them. For a segment no route has, that is none: an empty Allow.
std::string allowed_methods(const std::vector<RouteRow>& rows, std::string_view segment) {
    std::string allow;
    for (const RouteRow& row : rows) {
        if (row.segment != segment) continue;
        if (!allow.empty()) allow += ", ";
        allow += row.method;
    }
    return allow;
}

// The refusal that answers a request no route took: path mismatches only when
// nothing else was said, method mismatch below anything more specific, then
// the higher status, then the later route.
Reply combine(const std::vector<RouteRow>& rows, const std::vector<Refusal>& refusals, std::string_view segment) {
    std::optional<Refusal> chosen;
    for (Refusal r : refusals) {
        if (r == Refusal::path_mismatch) continue;
        if (!chosen || (*chosen == Refusal::method_mismatch && r != Refusal::method_mismatch) ||
            (r != Refusal::method_mismatch && status_of(r) >= status_of(*chosen))) {
            chosen = r;
        }
    }
    Reply reply = reply_for(chosen.value_or(Refusal::path_mismatch));
    if (reply.status == 405) reply.headers.emplace_back("allow", allowed_methods(rows, segment));
    return reply;
}

bool is_tchar(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Content-Type check of a json row. RFC 9110 media type:
//   media-type = type "/" subtype *( OWS ";" OWS [ parameter ] )
//   parameter  = token "=" ( token / quoted-string )
// within optional white space, visible ASCII and tabs only. Parameters must
// be well-formed but their values are not looked at.
bool is_json_media_type(std::string_view v) {
    for (char c : v) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    std::size_t i = 0;
    const auto skip_ows = [&] {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    };
    const auto token = [&] {
        const std::size_t start = i;
        while (i < v.size() && is_tchar(v[i])) ++i;
        return v.substr(start, i - start);
    };
    const auto quoted_string = [&] {
        ++i;  // opening quote
        while (i < v.size()) {
            const char c = v[i++];
            if (c == '"') return true;
            if (c == '\\') {
                if (i == v.size()) return false;
                ++i;  // any of HTAB, SP, VCHAR: all that is left after the check above
            }
        }
        return false;
    };

    skip_ows();
    const std::string_view type = token();
    if (type.empty() || i == v.size() || v[i] != '/') return false;
    ++i;
    const std::string_view subtype = token();
    if (subtype.empty()) return false;
    for (;;) {
        skip_ows();
        if (i == v.size()) break;
        if (v[i] != ';') return false;
        ++i;
        skip_ows();
        if (i == v.size() || v[i] == ';') continue;
        if (token().empty() || i == v.size() || v[i] != '=') return false;
        ++i;
        if (i < v.size() && v[i] == '"') {
            if (!quoted_string()) return false;
        } else if (token().empty()) {
            return false;
        }
    }
    // application/vnd.x+json names another format, so only what precedes '+' counts.
    return iequals(type, "application") && iequals(subtype.substr(0, subtype.find('+')), "json");
}

struct AbsoluteTarget {
    std::string_view authority;
    std::string_view path;  // with the query, possibly empty
};

// An absolute-form target ("http://host:port/path?query"), which a server
// must accept as well as the origin form. Other schemes are not served here
// and stay plain targets, which no route takes.
std::optional<AbsoluteTarget> absolute_http_target(std::string_view target) noexcept {
    constexpr std::string_view scheme = "http://";
    if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) return std::nullopt;
    target.remove_prefix(scheme.size());
    const std::size_t end = std::min(target.find_first_of("/?#"), target.size());
    return AbsoluteTarget{target.substr(0, end), target.substr(end)};
}

// "127.0.0.1:{port}" or "localhost:{port}", the name in any case.
bool is_own_authority(std::string_view authority, std::string_view port) {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.substr(colon + 1) != port) return false;
    const std::string_view name = authority.substr(0, colon);
    return name == "127.0.0.1" || iequals(name, "localhost");
}

}  // namespace

OwnedHead::OwnedHead(const RequestHead& head)
    : method_(head.method),
      target_(head.target),
      host_(head.host),
      content_type_(head.content_type),
      origin_(head.origin),
      sec_fetch_site_(head.sec_fetch_site),
      last_event_id_(head.last_event_id) {}

RequestHead OwnedHead::view() const {
    const auto opt = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    return {
        .method = method_,
        .target = target_,
        .host = opt(host_),
        .content_type = opt(content_type_),
        .origin = opt(origin_),
        .sec_fetch_site = opt(sec_fetch_site_),
        .last_event_id = opt(last_event_id_),
    };
}

RouteTable::RouteTable(std::uint16_t port, std::vector<RouteRow> rows)
    : port_(std::to_string(port)), rows_(std::move(rows)) {}

std::optional<Reply> RouteTable::refuse_foreign(const RequestHead& head) const {
    // A browser can be made to send requests here from any web page; native
    // clients never send what the browser adds, so this costs them nothing.
    const std::string& port = port_;
    if (head.host && !is_own_authority(*head.host, port)) {
        return text_reply(403, "Forbidden: the Host must be 127.0.0.1:" + port + " or localhost:" + port);
    }
    if (head.origin) {
        // Several Origin lines arrive joined by commas, which no origin contains;
        // each must be ours.
        const std::string_view scheme = "http://";
        std::string_view rest = *head.origin;
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view origin = trim_ows(rest.substr(0, comma));
            if (!iequals(origin.substr(0, scheme.size()), scheme) ||
                !is_own_authority(origin.substr(std::min(scheme.size(), origin.size())), port)) {
                return text_reply(403, "Forbidden: cross-origin request");
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (head.sec_fetch_site &&
        (iequals(*head.sec_fetch_site, "cross-site") || iequals(*head.sec_fetch_site, "same-site"))) {
        return text_reply(403, "Forbidden: cross-site request");
    }
    return std::nullopt;
}

std::variant<Reply, const RouteRow*> RouteTable::route_request(const RequestHead& request) const {
    RequestHead head = request;
    // The authority of an absolute-form target replaces the Host for every check.
    if (const auto absolute = absolute_http_target(request.target)) {
        head.host = absolute->authority;
        head.target = absolute->path;
    }
    if (auto refusal = refuse_foreign(head)) return std::move(*refusal);

    // The path without the query, from after its leading '/'; never decoded.
    std::string_view path = head.target.substr(0, head.target.find('?'));
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::string_view segment = path.substr(0, path.find('/'));

    const auto refusal_by = [&](const RouteRow& row) -> std::optional<Refusal> {
        if (head.method != row.method) return Refusal::method_mismatch;
        if (segment != row.segment) return Refusal::path_mismatch;
        if (row.body == BodyRule::json && head.content_type && !is_json_media_type(*head.content_type))
            return Refusal::unsupported_media_type;
        return std::nullopt;
    };
    // The accepted row first: a refusal is rare and only then worth collecting.
    for (const RouteRow& row : rows_) {
        if (!refusal_by(row)) return &row;
    }
    std::vector<Refusal> refusals;
    refusals.reserve(rows_.size());
    for (const RouteRow& row : rows_) refusals.push_back(*refusal_by(row));
    return combine(rows_, refusals, segment);
}

Reply RouteTable::body_read_error(std::string_view cause) {
    return text_reply(400, "Request body read error: " + std::string(cause));
}

Reply RouteTable::body_too_large() {
    return text_reply(
        413, "Request body too large: a start request takes at most " + std::to_string(max_start_body) + " bytes");
}

}  // namespace helper::hub
