#include "service/hub/api/routes.hpp"

#include "service/hub/api/endpoints.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using helper::hub::BodyRule;
using helper::hub::OwnedHead;
using helper::hub::Reply;
using helper::hub::Request;
using helper::hub::RequestHead;
using helper::hub::RouteRow;
using helper::hub::RouteTable;

// The table is built for this port, and the Host, Origin and absolute-target cases spell 50190 out
// in their literals, so changing it here alone makes them fail.
constexpr std::uint16_t port = 50190;

// The helper's own routes with handlers that only record that they ran.
struct Recorder {
    std::vector<std::string> calls;

    std::vector<RouteRow> handlers() {
        // Only the table is kept: its handlers are replaced.
        helper::hub::Supervisor supervisor({}, {1, 1});
        auto rows = helper::hub::production_routes(supervisor);
        for (RouteRow& row : rows) {
            row.handler = [this, name = std::string(row.segment)](const Request&) {
                calls.push_back(name);
                return Reply{200, "text/plain; charset=utf-8", name + " reply"};
            };
        }
        return rows;
    }
};

// Routing, then the handler of the row that accepted, as the transport runs them.
Reply serve(const RouteTable& table, const RequestHead& head, std::string_view body = {}) {
    auto routed = table.route_request(head);
    if (auto* reply = std::get_if<Reply>(&routed)) return *reply;
    const RouteRow& row = *std::get<const RouteRow*>(routed);
    return row.handler({.head = head, .body = takes_body(row.body) ? body : std::string_view{}, .stop = {}});
}

// Leaves the other fields at their defaults, which count as absent headers: a request without
// Host, Origin or content type is not refused for lacking them.
RequestHead head(std::string_view method, std::string_view target) {
    RequestHead h;
    h.method = method;
    h.target = target;
    return h;
}

// Compares the whole body, so changed wording or an added newline fails. The checks are EXPECTs,
// so a mismatch is recorded and the caller goes on.
void expect_text(const Reply& r, unsigned status, std::string_view body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, body);
}

struct RouteCase {
    std::string_view method;
    std::string_view target;
    std::optional<std::string> handler;  // nullopt: 405
};

// The method and the first path segment must match exactly, case included. The segment ends at
// '/', '?' or the end of the target, so "/ping?/start" is ping while "/pingx" matches nothing.
// "//ping" has an empty first segment, and "/%70ing" shows that percent escapes are not decoded
// before matching.
TEST(RouteTable, MatchesMethodAndFirstSegment) {
    const std::vector<RouteCase> cases = {
        {"GET", "/ping", "ping"},
        {"GET", "/ping/", "ping"},
        {"GET", "/ping/anything/else", "ping"},
        {"GET", "/ping?x=1", "ping"},
        {"GET", "/ping?/start", "ping"},
        {"GET", "ping", "ping"},  // no leading slash: matching starts at once
        {"GET", "/logs", "logs"},
        {"POST", "/stop", "stop"},
        {"POST", "/stop/x?y", "stop"},
        {"POST", "/shutdown", "shutdown"},
        {"GET", "/PING", {}},
        {"GET", "/pin", {}},
        {"GET", "/pingx", {}},
        {"GET", "/", {}},
        {"GET", "", {}},
        {"GET", "//ping", {}},
        {"GET", "/%70ing", {}},
        {"GET", "/ ping", {}},
        {"GET", "/?ping", {}},
        {"GET", "https://127.0.0.1:50190/ping", {}},
        {"GET", "http:/127.0.0.1:50190/ping", {}},
        {"GET", "*", {}},
        {"POST", "/ping", {}},
        {"HEAD", "/ping", {}},
        {"get", "/ping", {}},
        {"PUT", "/logs", {}},
        {"GET", "/start", {}},
        {"GET", "/stop", {}},
        {"GET", "/shutdown", {}},
        {"POST", "/logs", {}},
        {"DELETE", "/nothing", {}},
        {"OPTIONS", "*", {}},
    };
    for (const auto& c : cases) {
        // New for each case, so calls holds what this one request caused.
        Recorder rec;
        RouteTable table(port, rec.handlers());
        const Reply r = serve(table, head(c.method, c.target));
        if (c.handler) {
            // Comparing the whole list also shows that no second handler ran.
            EXPECT_EQ(rec.calls, std::vector<std::string>{*c.handler}) << c.method << ' ' << c.target;
            EXPECT_EQ(r.body, *c.handler + " reply");
        } else {
            expect_text(r, 405, "HTTP method not allowed");
            EXPECT_TRUE(rec.calls.empty()) << c.method << ' ' << c.target;
        }
    }
}

// Stops after the first stage: with an empty body the second would answer 400 for each of these
// targets, so the matched row is checked instead.
TEST(RouteTable, StartIsTheRouteForItsFirstSegment) {
    Recorder rec;
    RouteTable table(port, rec.handlers());
    for (std::string_view target : {"/start", "/start/", "/start/extra", "/start?x=1"}) {
        auto routed = table.route_request(head("POST", target));
        // An ASSERT, because the std::get below would throw if the variant held a Reply.
        ASSERT_TRUE(std::holds_alternative<const RouteRow*>(routed)) << target;
        EXPECT_EQ(std::get<const RouteRow*>(routed)->segment, "start");
    }
}

// An absent header passes. A present one must be application/json in any letter case, with blanks
// allowed around it and well-formed parameters after it. Empty parameters pass, as in
// "application/json;;a=b", but a name without a value doesn't. A suffix after json passes
// ("json+x"), while json as the suffix ("vnd.x+json") is refused.
TEST(RouteTable, StartContentType) {
    struct Case {
        std::optional<std::string_view> content_type;
        bool accepted;
    };
    // The last entry gives its length because a view made from the bare literal would stop at the
    // NUL: "application/json" has 16 characters, so 17 takes the NUL in as well.
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"application/json", true},
        {"Application/JSON", true},
        {"application/json; charset=utf-8", true},
        {"application/json;charset=\"utf-8\"", true},
        {"application/json ; a=b ;c=\"q\\\"x; y\"", true},
        {"application/json;", true},
        {"application/json;;a=b", true},
        {" application/json\t", true},
        {"application/json+x", true},
        {"text/plain", false},
        {"application/vnd.x+json", false},
        {"application/+json", false},
        {"application/jsonx", false},
        {"application/json5", false},
        {"json", false},
        {"application", false},
        {"application/", false},
        {"/json", false},
        {"application/json/x", false},
        {"application /json", false},
        {"application/json charset=utf-8", false},
        {"application/json; charset", false},
        {"application/json; charset=", false},
        {"application/json; charset=\"utf-8", false},
        {"application/json; char set=utf-8", false},
        {"application/json; charset=utf 8", false},
        {"", false},
        {"application/json; charset=\xC3\xA9", false},
        {"application/json\x7F", false},
        {"application/json\r\n", false},
        {std::string_view("application/json\0", 17), false},
    };
    for (const auto& c : cases) {
        Recorder rec;
        RouteTable table(port, rec.handlers());
        RequestHead h = head("POST", "/start");
        h.content_type = c.content_type;
        auto routed = table.route_request(h);
        const std::string shown(c.content_type.value_or("(none)"));
        if (c.accepted) {
            EXPECT_TRUE(std::holds_alternative<const RouteRow*>(routed)) << shown;
        } else {
            ASSERT_TRUE(std::holds_alternative<Reply>(routed)) << shown;
            expect_text(std::get<Reply>(routed), 415, "The request's content-type is not supported");
        }
        // Holds for accepted types too, as route_request picks a row without running its handler.
        EXPECT_TRUE(rec.calls.empty());
    }
}

// The type that gives start a 415 passes on /stop, along with a body that isn't JSON. On an
// unknown path the answer stays 405, so the route is settled before the content type is judged.
TEST(RouteTable, ContentTypeMattersOnlyToStart) {
    Recorder rec;
    RouteTable table(port, rec.handlers());
    RequestHead h = head("POST", "/stop");
    h.content_type = "text/plain";
    EXPECT_EQ(serve(table, h, "not json").body, "stop reply");
    h = head("GET", "/nothing");
    h.content_type = "text/plain";
    expect_text(serve(table, h), 405, "HTTP method not allowed");
    // Both requests share the recorder, so the single entry also shows that the second one reached
    // no handler.
    EXPECT_EQ(rec.calls, std::vector<std::string>{"stop"});
}

// The transport reads a body only for a row whose rule takes one; every other
// body is drained or dropped unread.
TEST(RouteTable, OnlyTheStartRouteTakesABody) {
    helper::hub::Supervisor supervisor({}, {1, 1});
    for (const RouteRow& row : helper::hub::production_routes(supervisor)) {
        EXPECT_EQ(takes_body(row.body), row.segment == "start") << row.segment;
    }
}

TEST(OwnedHead, KeepsEveryFieldAfterItsSourceIsGone) {
    struct Case {
        std::optional<std::string> host, content_type, origin, sec_fetch_site, last_event_id;
    };
    // Short values stay inside a string object, which a move copies: views made
    // before a move would point into the old object.
    const std::vector<Case> cases = {
        {{}, {}, {}, {}, {}},
        {"", "", "", "", ""},
        {"127.0.0.1:50190", "application/json", "http://localhost:50190", "none", "42"},
        {std::string(300, 'h'), std::string(300, 'c'), std::string(300, 'o'), std::string(300, 's'),
         std::string(300, 'e')},
    };
    for (const auto& c : cases) {
        auto method = std::make_unique<std::string>("POST");
        auto target = std::make_unique<std::string>("/start?x=1");
        auto fields = std::make_unique<Case>(c);
        auto view = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        const RequestHead source{
            .method = *method,
            .target = *target,
            .host = view(fields->host),
            .content_type = view(fields->content_type),
            .origin = view(fields->origin),
            .sec_fetch_site = view(fields->sec_fetch_site),
            .last_event_id = view(fields->last_event_id),
        };
        OwnedHead copied(source);
        method.reset();
        target.reset();
        fields.reset();
        const OwnedHead moved = std::move(copied);
        const RequestHead h = moved.view();
        const auto shown = c.host.value_or("(none)");
        EXPECT_EQ(h.method, "POST") << shown;
        EXPECT_EQ(h.target, "/start?x=1") << shown;
        EXPECT_EQ(h.host, view(c.host)) << shown;
        EXPECT_EQ(h.content_type, view(c.content_type)) << shown;
        EXPECT_EQ(h.origin, view(c.origin)) << shown;
        EXPECT_EQ(h.sec_fetch_site, view(c.sec_fetch_site)) << shown;
        EXPECT_EQ(h.last_event_id, view(c.last_event_id)) << shown;
    }
}

// The body is malformed as well, so a 400 here would mean that it was decoded before the header
// was judged.
TEST(RouteTable, ContentTypeIsCheckedBeforeTheBody) {
    Recorder rec;
    RouteTable table(port, rec.handlers());
    RequestHead h = head("POST", "/start");
    h.content_type = "text/plain";
    expect_text(serve(table, h, "not json"), 415, "The request's content-type is not supported");
    EXPECT_TRUE(rec.calls.empty());
}

TEST(RouteTable, BodyFailureReplies) {
    expect_text(RouteTable::body_read_error("end of stream"), 400, "Request body read error: end of stream");
    const Reply big = RouteTable::body_too_large();
    EXPECT_EQ(big.status, 413u);
    EXPECT_EQ(big.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(big.body, "Request body too large: a start request takes at most 1048576 bytes");
}

// An absent header passes, but a Host or Origin that is present must match even when it is empty.
// The Host is compared as a whole, ignoring case, so a missing port, a leading zero in it or a
// trailing space is refused. When everything is wrong, as in the last case, the Host refusal is
// the one reported.
TEST(RouteTable, RefusesWhatBrowsersSendForOtherSites) {
    struct Case {
        std::optional<std::string_view> host, origin, sec_fetch_site;
        std::string_view refusal;  // empty: passes
    };
    const std::string host_refusal = "Forbidden: the Host must be 127.0.0.1:50190 or localhost:50190";
    // A joined Origin is split at its commas and each entry has to match, so an empty first entry
    // is refused too. For sec_fetch_site, "same-origin" and "none" pass, while "same-site" is
    // refused like "cross-site".
    const std::vector<Case> cases = {
        {{}, {}, {}, ""},
        {"127.0.0.1:50190", {}, {}, ""},
        {"localhost:50190", {}, {}, ""},
        {"LocalHost:50190", {}, {}, ""},
        {"localhost:50190", "http://localhost:50190", "same-origin", ""},
        {"127.0.0.1:50190", "http://127.0.0.1:50190", "none", ""},
        {{}, "HTTP://LOCALHOST:50190", {}, ""},
        {"127.0.0.1:49890", {}, {}, host_refusal},
        {"127.0.0.1", {}, {}, host_refusal},
        {"localhost", {}, {}, host_refusal},
        {"evil.example:50190", {}, {}, host_refusal},
        {"127.0.0.1.nip.io:50190", {}, {}, host_refusal},
        {"[::1]:50190", {}, {}, host_refusal},
        {"127.0.0.1:050190", {}, {}, host_refusal},
        {"127.0.0.1:50190 ", {}, {}, host_refusal},
        {"", {}, {}, host_refusal},
        {"127.0.0.1:50190", "http://evil.example", {}, "Forbidden: cross-origin request"},
        {"127.0.0.1:50190", "null", {}, "Forbidden: cross-origin request"},
        {"127.0.0.1:50190", "https://127.0.0.1:50190", {}, "Forbidden: cross-origin request"},
        {"127.0.0.1:50190", "http://127.0.0.1:50191", {}, "Forbidden: cross-origin request"},
        {"127.0.0.1:50190", "http://127.0.0.1:50190/", {}, "Forbidden: cross-origin request"},
        {"127.0.0.1:50190", "", {}, "Forbidden: cross-origin request"},
        // several Origin lines arrive joined: every one must be ours
        {"127.0.0.1:50190", "http://127.0.0.1:50190, http://localhost:50190", {}, ""},
        {"127.0.0.1:50190", "http://127.0.0.1:50190,http://evil.example", {}, "Forbidden: cross-origin request"},
        {"127.0.0.1:50190", "http://evil.example, http://127.0.0.1:50190", {}, "Forbidden: cross-origin request"},
        {"127.0.0.1:50190", ", http://127.0.0.1:50190", {}, "Forbidden: cross-origin request"},
        {"127.0.0.1:50190", "http://127.0.0.1:50190 http://evil.example", {}, "Forbidden: cross-origin request"},
        {"127.0.0.1:50190", {}, "cross-site", "Forbidden: cross-site request"},
        {"127.0.0.1:50190", {}, "same-site", "Forbidden: cross-site request"},
        {{}, {}, "Cross-Site", "Forbidden: cross-site request"},
        {"evil.example:50190", "http://evil.example", "cross-site", host_refusal},
    };
    for (const auto& c : cases) {
        // One GET and two POST routes show that the outcome doesn't depend on the route. The first
        // element is written as a std::pair to fix the type for the braced ones after it.
        for (auto [method, target] : {std::pair{"GET", "/ping"}, {"POST", "/start"}, {"POST", "/shutdown"}}) {
            Recorder rec;
            RouteTable table(port, rec.handlers());
            RequestHead h = head(method, target);
            h.host = c.host;
            h.origin = c.origin;
            h.sec_fetch_site = c.sec_fetch_site;
            // A valid start body in array form, so that /start also gets as far as its handler;
            // the other two routes are served with it all the same.
            const Reply r = serve(table, h, R"(["p","a",null])");
            const std::string shown = std::string(c.host.value_or("-")) + " " + std::string(c.origin.value_or("-")) +
                                      " " + std::string(c.sec_fetch_site.value_or("-")) + " " + target;
            if (c.refusal.empty()) {
                EXPECT_EQ(rec.calls.size(), 1u) << shown;
                EXPECT_EQ(r.status, 200u) << shown;
            } else {
                expect_text(r, 403, c.refusal);
                EXPECT_TRUE(rec.calls.empty()) << shown;
            }
        }
    }
}

// The allow header names what the path does serve, so POST to /ping gets "GET". For a path without
// a route the header is still sent, with an empty value.
TEST(RouteTable, MethodRefusalsListTheMethodsOfTheirPath) {
    struct Case {
        std::string_view method, target, allow;
    };
    const std::vector<Case> cases = {
        {"POST", "/ping", "GET"},
        {"HEAD", "/ping", "GET"},
        {"get", "/ping/x?y", "GET"},
        {"PUT", "/logs", "GET"},
        {"GET", "/start", "POST"},
        {"DELETE", "/start/extra", "POST"},
        {"GET", "/stop", "POST"},
        {"GET", "/shutdown?now", "POST"},
        // no route has the path: no method would be served
        {"GET", "/nothing", ""},
        {"POST", "/", ""},
        {"GET", "//ping", ""},
        {"OPTIONS", "*", ""},
    };
    for (const auto& c : cases) {
        Recorder rec;
        RouteTable table(port, rec.handlers());
        const Reply r = serve(table, head(c.method, c.target));
        expect_text(r, 405, "HTTP method not allowed");
        using Header = std::pair<std::string, std::string>;
        // Comparing the whole list shows that allow is the only extra header.
        EXPECT_EQ(r.headers, (std::vector<Header>{{"allow", std::string(c.allow)}})) << c.method << ' ' << c.target;
    }
    // Only a 405 carries it.
    Recorder rec;
    RouteTable table(port, rec.handlers());
    RequestHead refused = head("POST", "/start");
    refused.content_type = "text/plain";
    RequestHead foreign = head("POST", "/ping");
    foreign.host = "evil.example:50190";
    // One reply each of 200, 415 and 403. The foreign request is a POST to /ping, which would be a
    // 405 with the header if it got as far as routing.
    for (const RequestHead& h : {head("GET", "/ping"), refused, foreign}) {
        EXPECT_TRUE(serve(table, h).headers.empty()) << h.method << ' ' << h.target;
    }
}

TEST(RouteTable, AbsoluteFormTargetsRouteOnTheirPathAndAuthority) {
    struct Case {
        std::string_view method, target;
        std::optional<std::string_view> host;
        unsigned status;
        std::string_view handler;  // when 200
    };
    const std::vector<Case> cases = {
        {"GET", "http://127.0.0.1:50190/ping", "127.0.0.1:50190", 200, "ping"},
        {"GET", "HTTP://LocalHost:50190/ping/x?y=1", {}, 200, "ping"},
        // the target's authority replaces the Host, either way
        {"GET", "http://127.0.0.1:50190/ping", "evil.example", 200, "ping"},
        {"POST", "http://localhost:50190/stop", "evil.example:50190", 200, "stop"},
        {"GET", "http://evil.example:50190/ping", "127.0.0.1:50190", 403, ""},
        {"GET", "http://127.0.0.1:50191/ping", "127.0.0.1:50190", 403, ""},
        {"GET", "http://127.0.0.1/ping", "127.0.0.1:50190", 403, ""},
        {"GET", "http://user@127.0.0.1:50190/ping", "127.0.0.1:50190", 403, ""},
        {"GET", "http:///ping", "127.0.0.1:50190", 403, ""},
        // the path is the rest, from its '/' on
        {"GET", "http://127.0.0.1:50190", {}, 405, ""},
        {"GET", "http://127.0.0.1:50190/", {}, 405, ""},
        {"GET", "http://127.0.0.1:50190?ping", {}, 405, ""},
        {"GET", "http://127.0.0.1:50190//ping", {}, 405, ""},
        {"POST", "http://127.0.0.1:50190/ping", {}, 405, ""},
    };
    for (const auto& c : cases) {
        Recorder rec;
        RouteTable table(port, rec.handlers());
        RequestHead h = head(c.method, c.target);
        h.host = c.host;
        const Reply r = serve(table, h);
        EXPECT_EQ(r.status, c.status) << c.method << ' ' << c.target;
        if (c.status == 200) {
            EXPECT_EQ(rec.calls, std::vector<std::string>{std::string(c.handler)}) << c.target;
        } else {
            EXPECT_TRUE(rec.calls.empty()) << c.target;
        }
        if (c.status == 403) {
            EXPECT_EQ(r.body, "Forbidden: the Host must be 127.0.0.1:50190 or localhost:50190");
        }
    }
    Recorder rec;
    RouteTable table(port, rec.handlers());
    // The empty body that serve passes would get a 400 from start, so just the matched row is
    // checked.
    auto routed = table.route_request(head("POST", "http://127.0.0.1:50190/start"));
    ASSERT_TRUE(std::holds_alternative<const RouteRow*>(routed));
    EXPECT_EQ(std::get<const RouteRow*>(routed)->segment, "start");
}

// Neither the method nor the path has a route, so the answer would be 405 if routing came first.
TEST(RouteTable, ForeignRequestsAreRefusedBeforeRouting) {
    Recorder rec;
    RouteTable table(port, rec.handlers());
    RequestHead h = head("BREW", "/coffee");
    h.host = "evil.example";
    EXPECT_EQ(serve(table, h).status, 403u);
}

}  // namespace
