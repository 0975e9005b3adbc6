#include "service/hub/http/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using helper::hub::Reply;
using helper::hub::RouteInput;
using helper::hub::RouteRow;
using helper::hub::RouteTable;
using helper::hub::text_reply;
using helper::hub::detail::Connection;
using helper::hub::detail::tcp;
using namespace std::chrono_literals;

constexpr auto patience = 30s;

// One connection of the helper over loopback, served by its own event loop
// with `rows` as the route table; the test is its client.
class Served {
public:
    explicit Served(std::vector<RouteRow> rows) : acceptor_(server_io_, {asio::ip::address_v4::loopback(), 0}) {
        port_ = acceptor_.local_endpoint().port();
        table_.emplace(port_, std::move(rows));
        client_.connect(acceptor_.local_endpoint());
        auto conn = std::make_shared<Connection>(acceptor_.accept(), *table_, helper_stop_.get_token(),
                                                 [gone = destroyed_] { gone->set_value(); });
        conn->start();
        loop_ = std::thread([this] { server_io_.run(); });
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;
    ~Served() {
        boost::system::error_code ignored;
        client_.close(ignored);
        // A connection that never ends would hang the join: stop the loop then.
        if (destroyed_->get_future().wait_for(patience) != std::future_status::ready) server_io_.stop();
        loop_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

    // Everything the helper sends until it closes; nullopt when it has not
    // closed within the patience.
    std::optional<std::string> until_closed() {
        std::string got;
        bool closed = false;
        asio::async_read(client_, asio::dynamic_buffer(got),
                         [&](boost::system::error_code, std::size_t) { closed = true; });
        client_io_.run_for(patience);
        if (!closed) return std::nullopt;
        return got;
    }

private:
    // Declared so that the loop, and any connection it still holds, goes
    // before the table and the promise the connection uses.
    std::shared_ptr<std::promise<void>> destroyed_ = std::make_shared<std::promise<void>>();
    std::optional<RouteTable> table_;
    std::stop_source helper_stop_;
    asio::io_context server_io_;
    asio::io_context client_io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    tcp::socket client_{client_io_};
    std::thread loop_;
};

std::string body_of(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A route with a body sees the head's fields after the body has been read:
// they must still be there, whichever way the body is framed.
TEST(Connection, HeadFieldsOutliveTheBodyStep) {
    static constexpr std::string_view document = R"({"path":"p","arg":"a"})";
    static_assert(document.size() == 0x16);  // its chunk size below
    const std::vector<RouteRow> rows{{.method = "POST",
                                      .segment = "echo",
                                      .wants_body = true,
                                      .lane = helper::hub::io_thread,
                                      .handler = [](const RouteInput& in) {
                                          return text_reply(200, std::string(in.last_event_id.value_or("none")));
                                      }}};
    const std::string id(200, '7');  // past any small-string buffer
    const struct {
        const char* name;
        std::string framing;
    } cases[] = {
        {"length", "Content-Length: " + std::to_string(document.size()) + "\r\n\r\n" + std::string(document)},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n16\r\n" + std::string(document) + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served served(rows);
        served.send("POST /echo HTTP/1.1\r\nHost: " + served.host() + "\r\nConnection: close\r\nLast-Event-ID: " + id +
                    "\r\nContent-Type: application/json\r\n" + c.framing);
        const auto response = served.until_closed();
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->starts_with("HTTP/1.1 200 OK\r\n")) << *response;
        EXPECT_EQ(body_of(*response), id);
    }
}

// A throw out of a connection's coroutine is said once, on the diagnostic
// stream, and that connection is closed rather than left to its deadlines.
TEST(Connection, AFailureIsReportedOnceAndClosesTheConnection) {
    const std::vector<RouteRow> rows{
        {.method = "GET",
         .segment = "broken",
         .wants_body = false,
         .lane = helper::hub::io_thread,
         .handler = [](const RouteInput&) -> Reply { throw std::runtime_error("the handler broke"); }}};
    Served served(rows);
    testing::internal::CaptureStderr();
    served.send("GET /broken HTTP/1.1\r\nHost: " + served.host() + "\r\n\r\n");
    const auto response = served.until_closed();
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(response) << "the connection was left open";
    EXPECT_EQ(*response, "");
    const std::string line = "helper: a connection failed: the handler broke";
    const auto at = diagnostics.find(line);
    EXPECT_NE(at, std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find(line, at + 1), std::string::npos) << diagnostics;
}

}  // namespace
