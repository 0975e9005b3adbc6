#include "helper_version.hpp"
#include "service/hub/http/http1_response.hpp"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace http = boost::beast::http;
using helper::hub::Http1ResponseFraming;
using helper::hub::Reply;

struct Written {
    std::string head;
    std::string wire;  // head and the body that follows it
};

Written write(const Reply& reply, const Http1ResponseFraming& framing) {
    Written w;
    helper::hub::http1_response_head(w.head, reply, framing);
    w.wire = w.head;
    if (helper::hub::http1_response_has_body(reply, framing)) w.wire += reply.payload();
    return w;
}

// What a client makes of the bytes: Beast's own response parser reads them
// as a client would (knowing when it sent HEAD).
struct ClientView {
    http::response_parser<http::string_body> parser;
    boost::system::error_code ec;
    std::size_t used = 0;

    ClientView(const std::string& wire, bool head_request) {
        parser.skip(head_request);
        parser.eager(true);
        used = parser.put(boost::asio::buffer(wire), ec);
        // A body without a length is read to the end of the connection.
        if (ec == http::error::need_more) parser.put_eof(ec);
    }
};

TEST(Http1Response, ClientsReadWhatWasMeant) {
    Reply ping = helper::hub::text_reply(200, std::string(64, 'a'));
    ping.headers = {{"core-state", "none"}};
    Reply refusal = helper::hub::text_reply(405, "HTTP method not allowed");
    refusal.headers = {{"allow", "GET"}};
    const Reply bare{404, "", ""};
    Reply shared{200, "text/plain", "ignored"};
    shared.shared_body = std::make_shared<const std::string>("line one\nline two");

    struct Case {
        const char* name;
        const Reply* reply;
        Http1ResponseFraming framing;
        std::optional<std::string> connection;  // the field, if any
    };
    const Case cases[] = {
        {"1.1 persistent", &ping, {11, true, false}, std::nullopt},
        {"1.1 closing", &refusal, {11, false, false}, "close"},
        {"1.0 persistent", &ping, {10, true, false}, "keep-alive"},
        {"1.0 closing", &bare, {10, false, false}, std::nullopt},
        {"HEAD", &ping, {11, true, true}, std::nullopt},
        {"shared body", &shared, {11, true, false}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply& reply = *c.reply;
        const Written w = write(reply, c.framing);
        ClientView client(w.wire, c.framing.head_request);
        ASSERT_FALSE(client.ec) << client.ec.message();
        ASSERT_TRUE(client.parser.is_done());
        EXPECT_EQ(client.used, w.wire.size()) << "bytes left over would be taken for the next response";

        const auto& res = client.parser.get();
        EXPECT_EQ(res.version(), c.framing.version);
        EXPECT_EQ(res.result_int(), reply.status);
        EXPECT_EQ(res.reason(), http::obsolete_reason(res.result()));
        EXPECT_EQ(res.keep_alive(), c.framing.keep_alive);
        EXPECT_EQ(res[http::field::server], helper::server_software());
        EXPECT_EQ(res[http::field::content_type], reply.content_type);
        EXPECT_EQ(res.count(http::field::content_type), reply.content_type.empty() ? 0u : 1u);
        for (const auto& [name, value] : reply.headers) EXPECT_EQ(res[name], value) << name;
        const auto connection = res.find(http::field::connection);
        EXPECT_EQ(connection == res.end() ? std::nullopt : std::optional<std::string>(connection->value()),
                  c.connection);
        // HEAD gets the full answer's length and no body.
        EXPECT_EQ(res[http::field::content_length], std::to_string(reply.payload().size()));
        EXPECT_EQ(res.body(), c.framing.head_request ? "" : reply.payload());
    }
}

// 1xx, 204 and 304 never carry content, so no length is sent for them.
TEST(Http1Response, NoContentStatusesCarryNoLength) {
    for (unsigned status : {204u, 304u}) {
        const Reply reply{status, "", ""};
        const Written w = write(reply, {});
        EXPECT_FALSE(helper::hub::http1_response_has_body(reply, {}));
        EXPECT_EQ(w.head.find("Content-Length"), std::string::npos) << w.head;
        EXPECT_TRUE(w.head.ends_with("\r\n\r\n"));
    }
}

// A streamed reply's head has no length: HTTP/1.1 sends the body chunked,
// HTTP/1.0 ends it with the connection; neither names the connection's fate.
TEST(Http1Response, AStreamedReplyHasNoLength) {
    class Never final : public helper::hub::ReplyStream {
        void on_ready(std::function<void()>) override {}
        bool next(std::string&, std::size_t) override { return true; }
        void end() override {}
        std::string_view keep_alive() const override { return ""; }
    };
    Reply events{200, "text/event-stream", ""};
    events.headers = {{"cache-control", "no-store"}};
    events.stream = std::make_shared<Never>();
    const std::string fields = "Server: " + std::string(helper::server_software()) +
                               "\r\nContent-Type: text/event-stream\r\ncache-control: no-store\r\n";
    const struct {
        Http1ResponseFraming framing;
        std::string head;
    } cases[] = {
        {{.version = 11, .keep_alive = true, .chunked = true},
         "HTTP/1.1 200 OK\r\n" + fields + "Transfer-Encoding: chunked\r\n\r\n"},
        {{.version = 10, .keep_alive = false, .chunked = false}, "HTTP/1.0 200 OK\r\n" + fields + "\r\n"},
    };
    for (const auto& c : cases) {
        std::string head;
        helper::hub::http1_response_head(head, events, c.framing);
        EXPECT_EQ(head, c.head);
    }
}

}  // namespace
