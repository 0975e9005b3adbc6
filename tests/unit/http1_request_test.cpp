#include "service/hub/http/http1_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using helper::hub::expects_continue;
using helper::hub::Http1HeadParser;
using helper::hub::http1_request_head;
using helper::hub::refuse_http1_head;

// A head parsed as the session parses it.
struct Parsed {
    Http1HeadParser parser;
    bool ok = false;

    explicit Parsed(std::string_view bytes) {
        parser.header_limit(16 * 1024);
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        ok = !ec && parser.is_header_done();
    }
};

// What the client gets before any route runs: 0 when the head passes, else
// the refusal's status (400 too when the parser itself refuses the head).
unsigned head_status(std::string_view bytes) {
    Parsed p(bytes);
    if (!p.ok) return 400;
    const auto refusal = refuse_http1_head(p.parser);
    if (!refusal) return 0;
    EXPECT_EQ(refusal->content_type, "text/plain; charset=utf-8");
    EXPECT_FALSE(refusal->body.empty());
    return refusal->status;
}

TEST(Http1Head, HostIsRequiredOnceInHttp11) {
    struct Case {
        std::string_view head;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:49890\r\n\r\n", 0},
        {"GET /ping HTTP/1.1\r\nhOST: x\r\n\r\n", 0},
        {"GET /ping HTTP/1.1\r\nHost:\r\n\r\n", 0},  // empty: the Host check of the routes refuses it
        {"GET /ping HTTP/1.0\r\n\r\n", 0},
        {"GET http://127.0.0.1:49890/ping HTTP/1.0\r\n\r\n", 0},
        {"GET /ping HTTP/1.1\r\n\r\n", 400},
        {"GET http://127.0.0.1:49890/ping HTTP/1.1\r\n\r\n", 400},
        {"GET /ping HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1:49890\r\nHOST: evil.example\r\n\r\n", 400},
        {"GET /ping HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
    };
    for (const auto& c : cases) EXPECT_EQ(head_status(c.head), c.status) << c.head;
}

TEST(Http1Head, OnlyChunkedIsATransferCoding) {
    struct Case {
        std::string_view te;  // one field line each, '|' between lines
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"chunked", 0},
        {"Chunked", 0},
        {" chunked ", 0},
        {"gzip", 400},
        {"xchunked", 400},
        {"chunkedx", 400},
        {"identity", 400},
        {"chunked, identity", 400},
        {"chunked|identity", 400},
        {"chunked, chunked", 400},
        {"chunked;q=1", 400},
        {"gzip, chunked", 501},
        {"gzip|chunked", 501},
        {"chunked|chunked", 400},
        {"", 400},
    };
    for (const auto& c : cases) {
        std::string head = "POST /start HTTP/1.1\r\nHost: 127.0.0.1:49890\r\n";
        std::string_view rest = c.te;
        for (;;) {
            const auto bar = rest.find('|');
            head += "Transfer-Encoding: " + std::string(rest.substr(0, bar)) + "\r\n";
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
        head += "\r\n";
        EXPECT_EQ(head_status(head), c.status) << c.te;
    }
}

TEST(Http1Head, AmbiguousFramingIsRefused) {
    const std::vector<std::string_view> heads = {
        "POST /start HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /start HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
        "POST /start HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
        "POST /start HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /start HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n",
        "POST /start HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n",
    };
    for (auto head : heads) EXPECT_EQ(head_status(head), 400u) << head;
}

TEST(Http1Head, ExpectContinueOnlyFromHttp11) {
    struct Case {
        std::string_view head;
        bool expects;
    };
    const std::vector<Case> cases = {
        {"POST /start HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", true},
        {"POST /start HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n", true},
        {"POST /start HTTP/1.1\r\nHost: a\r\nExpect: x, 100-continue\r\n\r\n", true},
        {"POST /start HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"POST /start HTTP/1.1\r\nHost: a\r\nExpect: 100-continuex\r\n\r\n", false},
        {"POST /start HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", false},
        {"POST /start HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        Parsed p(c.head);
        ASSERT_TRUE(p.ok) << c.head;
        EXPECT_EQ(expects_continue(p.parser), c.expects) << c.head;
    }
}

TEST(Http1Head, RoutingSeesEveryOriginLine) {
    struct Case {
        std::string_view head;
        std::optional<std::string_view> origin;
    };
    const std::vector<Case> cases = {
        {"GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", std::nullopt},
        {"GET /ping HTTP/1.1\r\nHost: a\r\nOrigin: http://a\r\n\r\n", "http://a"},
        {"GET /ping HTTP/1.1\r\nOrigin: http://a\r\nHost: a\r\norigin: http://b\r\n\r\n", "http://a, http://b"},
        {"GET /ping HTTP/1.1\r\nHost: a\r\nOrigin:\r\nOrigin: http://a\r\n\r\n", ", http://a"},
    };
    for (const auto& c : cases) {
        Parsed p(c.head);
        ASSERT_TRUE(p.ok) << c.head;
        std::string storage;
        const auto head = http1_request_head(p.parser, storage);
        EXPECT_EQ(head.origin, c.origin) << c.head;
        EXPECT_EQ(head.method, "GET");
        EXPECT_EQ(head.target, "/ping");
        EXPECT_EQ(head.host, "a");
    }
}

}  // namespace
