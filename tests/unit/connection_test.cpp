#include "service/hub/http/connection.hpp"

#include "service/hub/api/routes.hpp"
#include "service/hub/runtime/lane.hpp"
#include "service/hub/runtime/work_pool.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using helper::hub::BodyRule;
using helper::hub::Lane;
using helper::hub::Reply;
using helper::hub::Request;
using helper::hub::RouteRow;
using helper::hub::RouteTable;

// Everything the handler was given, read when it runs (on a lane, after the
// session has gone on), so a view into storage that has moved or gone shows.
Reply echo(const Request& r) {
    const auto field = [](std::optional<std::string_view> v) { return v ? std::string(*v) : std::string("-"); };
    return {200, "text/plain",
            std::string(r.head.method) + '|' + std::string(r.head.target) + '|' + field(r.head.host) + '|' +
                field(r.head.content_type) + '|' + field(r.head.origin) + '|' + field(r.head.sec_fetch_site) + '|' +
                field(r.head.last_event_id) + '|' + std::string(r.body)};
}

// A handler on a lane outlives the session's view of the head, and a body read
// takes the head's parser: each must still see the head and the body it was sent.
TEST(Connection, HandlersSeeTheHeadAndTheBodyTheirRuleTakes) {
    asio::io_context loop(1);
    tcp::acceptor acceptor(loop, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(loop);
    client.connect(acceptor.local_endpoint());
    const std::string authority = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    const RouteTable table(acceptor.local_endpoint().port(),
                           {
                               {"POST", "lane", BodyRule::json, Lane::hashing, echo},
                               {"POST", "here", BodyRule::json, helper::hub::io_thread, echo},
                               {"POST", "plain", BodyRule::any, Lane::core, echo},
                           });
    helper::hub::WorkPool pool({1, 1});
    const helper::hub::BodyBudget bodies({});
    std::make_shared<helper::hub::detail::Connection>(acceptor.accept(), table, pool, bodies, std::stop_token{},
                                                      [] {})
        ->start();
    std::thread runner([&loop] { loop.run(); });

    struct Case {
        std::string_view target;
        std::string_view body;  // what the handler is given of what is sent
    };
    const std::string sent = R"({"path":"/some/core/file/named/at/length","arg":"--an-argument"})";
    const std::vector<Case> cases = {
        {"/lane/x?y=1", sent},
        {"/here", sent},
        {"/plain", ""},
    };
    for (const auto& c : cases) {
        const std::string request = "POST " + std::string(c.target) + " HTTP/1.1\r\nHost: " + authority +
                                    "\r\nContent-Type: application/json\r\nOrigin: http://" + authority +
                                    "\r\nOrigin: http://localhost:" + authority.substr(authority.find(':') + 1) +
                                    "\r\nSec-Fetch-Site: same-origin\r\nLast-Event-ID: 41 and some more text"
                                    "\r\nContent-Length: " +
                                    std::to_string(sent.size()) + "\r\n\r\n" + sent;
        boost::system::error_code ec;
        asio::write(client, asio::buffer(request), ec);
        ASSERT_FALSE(ec) << ec.message();
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(client, buffer, response, ec);
        ASSERT_FALSE(ec) << c.target << ": " << ec.message();
        EXPECT_EQ(response.result_int(), 200u);
        EXPECT_EQ(response.body(), "POST|" + std::string(c.target) + '|' + authority + "|application/json|http://" +
                                       authority + ", http://localhost:" + authority.substr(authority.find(':') + 1) +
                                       "|same-origin|41 and some more text|" + std::string(c.body));
    }
    // The connection ends with its client, and with it the loop's last work.
    client.close();
    runner.join();
}

}  // namespace
