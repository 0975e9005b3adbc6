#include "service/hub/http/connection.hpp"
#include "service/hub/http/http2_session.hpp"
#include "service/hub/runtime/work_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using helper::hub::BodyBudget;
using helper::hub::BodyRule;
using helper::hub::Reply;
using helper::hub::ReplyStream;
using helper::hub::Request;
using helper::hub::RouteRow;
using helper::hub::RouteTable;
using helper::hub::text_reply;
using helper::hub::detail::Connection;
using helper::hub::detail::replace_submit_response;
using helper::hub::detail::tcp;
using namespace std::chrono_literals;

constexpr auto patience = 30s;

// One connection of the helper over loopback, served by its own event loop
// with `rows` as the route table; the test is its client.
class Served {
public:
    explicit Served(std::vector<RouteRow> rows, std::size_t body_total = BodyBudget::total_bytes)
        : bodies_({}, BodyBudget::per_connection_bytes, body_total),
          acceptor_(server_io_, {asio::ip::address_v4::loopback(), 0}) {
        port_ = acceptor_.local_endpoint().port();
        table_.emplace(port_, std::move(rows));
        client_.connect(acceptor_.local_endpoint());
        auto conn = std::make_shared<Connection>(acceptor_.accept(), *table_, pool_, bodies_, helper_stop_.get_token(),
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
        const bool destroyed = destroyed_->get_future().wait_for(patience) == std::future_status::ready;
        keep_running_.reset();
        if (!destroyed) server_io_.stop();
        loop_.join();
    }

    // Runs `check` on the connection's loop, so that it sees what the loop
    // did without a race.
    bool on_loop(const std::function<bool()>& check) {
        std::promise<bool> result;
        asio::post(server_io_, [&] { result.set_value(check()); });
        return result.get_future().get();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    helper::hub::WorkPool& pool() { return pool_; }
    std::size_t bodies_held() const { return bodies_.held(); }
    void close_client() { client_.close(); }

    void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

    // Everything the helper sends until it closes; nullopt when it has not
    // closed within the patience.
    std::optional<std::string> until_closed() {
        std::string got;
        bool closed = false;
        client_io_.restart();
        asio::async_read(client_, asio::dynamic_buffer(got),
                         [&](boost::system::error_code, std::size_t) { closed = true; });
        client_io_.run_for(patience);
        if (!closed) return std::nullopt;
        return got;
    }

    enum class Read { enough, closed, timed_out };

    // Reads until `enough` holds for what has arrived, the helper closes, or
    // the patience runs out.
    Read read_until(std::string& got, const std::function<bool(const std::string&)>& enough) {
        const auto give_up = std::chrono::steady_clock::now() + patience;
        while (!enough(got)) {
            bool read = false;
            boost::system::error_code ec;
            char buf[4096];
            client_io_.restart();
            client_.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t n) {
                read = true;
                ec = e;
                got.append(buf, n);
            });
            client_io_.run_until(give_up);
            if (!read) return Read::timed_out;
            if (ec) return enough(got) ? Read::enough : Read::closed;
        }
        return Read::enough;
    }

private:
    // Declared so that the loop, and any connection it still holds, goes
    // before the table and the promise the connection uses.
    std::shared_ptr<std::promise<void>> destroyed_ = std::make_shared<std::promise<void>>();
    std::optional<RouteTable> table_;
    helper::hub::WorkPool pool_{{1, 1}};
    const BodyBudget bodies_;
    std::stop_source helper_stop_;
    asio::io_context server_io_;
    // Until the end: on_loop works after the connection has gone.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running_{server_io_.get_executor()};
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
                                      .body = BodyRule::json,
                                      .lane = helper::hub::io_thread,
                                      .handler = [](const Request& in) {
                                          return text_reply(200, std::string(in.head.last_event_id.value_or("none")));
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

// Replies of every size on one persistent connection, pipelined: each comes
// out whole and once, small bodies sent behind their head as large ones are
// sent beside it, and a HEAD answer keeps its length without the body.
TEST(Connection, RepliesOfEverySizeFollowOneAnotherExactly) {
    const auto blob = [](std::size_t n) { return std::string(n, static_cast<char>('a' + n % 26)); };
    const std::vector<RouteRow> rows{{.method = "GET",
                                      .segment = "blob",
                                      .body = BodyRule::any,
                                      .lane = helper::hub::io_thread,
                                      .handler =
                                          [&blob](const Request& in) {
                                              const auto size = in.head.target.substr(in.head.target.find('?') + 1);
                                              return text_reply(200, blob(std::stoul(std::string(size))));
                                          }},
                                     {.method = "HEAD",
                                      .segment = "blob",
                                      .body = BodyRule::any,
                                      .lane = helper::hub::io_thread,
                                      .handler = [&blob](const Request&) { return text_reply(200, blob(2049)); }}};
    const struct {
        const char* method;
        std::size_t length;
        bool has_body;
    } cases[] = {{"GET", 0, true},      {"GET", 1, true},    {"GET", 2047, true}, {"GET", 2048, true},
                 {"HEAD", 2049, false}, {"GET", 2049, true}, {"GET", 64, true},   {"GET", 1 << 20, true}};
    Served served(rows);
    std::string requests;
    for (const auto& c : cases) {
        requests += std::string(c.method) + " /blob?" + std::to_string(c.length) +
                    " HTTP/1.1\r\nHost: " + served.host() + "\r\n" +
                    (&c == std::end(cases) - 1 ? "Connection: close\r\n" : "") + "\r\n";
    }
    served.send(requests);
    const auto got = served.until_closed();
    ASSERT_TRUE(got);
    std::string_view rest(*got);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.length));
        const auto head_end = rest.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string_view::npos) << rest.substr(0, 200);
        const std::string_view head = rest.substr(0, head_end + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
        EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(c.length) + "\r\n"), std::string_view::npos)
            << head;
        rest.remove_prefix(head.size());
        if (!c.has_body) continue;
        ASSERT_GE(rest.size(), c.length);
        EXPECT_EQ(rest.substr(0, c.length), blob(c.length));
        rest.remove_prefix(c.length);
    }
    EXPECT_EQ(rest, "") << "bytes after the last reply";
}

// A throw out of a connection's coroutine is said once, on the diagnostic
// stream, and that connection is closed rather than left to its deadlines.
TEST(Connection, AFailureIsReportedOnceAndClosesTheConnection) {
    const std::vector<RouteRow> rows{
        {.method = "GET",
         .segment = "broken",
         .body = BodyRule::any,
         .lane = helper::hub::io_thread,
         .handler = [](const Request&) -> Reply { throw std::runtime_error("the handler broke"); }}};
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

// A reply that never has anything, and tells whether it is still held: what a
// watcher's place among the event streams is.
class IdleStream final : public ReplyStream {
public:
    void on_ready(std::function<void()>) override {}
    bool next(std::string&, std::size_t) override { return true; }
    void end() override {}
    std::string_view keep_alive() const override { return ": keep-alive\n\n"; }
};

// h2c as bytes: the preface, an empty SETTINGS, and one GET whose fields are
// literals without indexing (no Huffman coding, each shorter than 127 bytes).
std::string h2_get(std::string_view authority, std::string_view path) {
    auto frame = [](std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
        std::string f;
        for (const int shift : {16, 8, 0}) f.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
        f.push_back(static_cast<char>(type));
        f.push_back(static_cast<char>(flags));
        for (const int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & 0xFF));
        return f.append(payload);
    };
    std::string block;
    for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{":method", "GET"},
                                      {":scheme", "http"},
                                      {":authority", authority},
                                      {":path", path}}) {
        block.push_back('\0');
        block.push_back(static_cast<char>(name.size()));
        block.append(name);
        block.push_back(static_cast<char>(value.size()));
        block.append(value);
    }
    return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, "") + frame(0x1, 0x5, 1, block);
}

// The error code of the first RST_STREAM on stream 1 among whole frames.
std::optional<std::uint32_t> h2_reset_of_stream_1(const std::string& bytes) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        const std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
        if (at + 9 + length > bytes.size()) break;
        const std::uint32_t stream =
            ((byte(at + 5) & 0x7F) << 24) | (byte(at + 6) << 16) | (byte(at + 7) << 8) | byte(at + 8);
        if (byte(at + 3) == 0x3 && stream == 1 && length == 4)
            return (byte(at + 9) << 24) | (byte(at + 10) << 16) | (byte(at + 11) << 8) | byte(at + 12);
        at += 9 + length;
    }
    return std::nullopt;
}

// A streamed response nghttp2 will not take lets go of its stream at once
// (a watcher's place must not stay taken by a reply nobody sends), and the
// peer is told: the stream is reset, or, when nghttp2 calls the failure
// fatal, the connection is closed.
TEST(Connection, AnH2ResponseThatCannotBeSubmittedReleasesItsStream) {
    static int refusal = 0;
    const struct {
        const char* name;
        int error;
        bool connection_ends;
    } cases[] = {
        {"refused", NGHTTP2_ERR_INVALID_ARGUMENT, false},
        {"fatal", NGHTTP2_ERR_NOMEM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refusal = c.error;
        replace_submit_response([](nghttp2_session*, std::int32_t, const nghttp2_nv*, std::size_t,
                                   const nghttp2_data_provider*) { return refusal; });
        auto held = std::make_shared<std::weak_ptr<ReplyStream>>();
        const std::vector<RouteRow> rows{{.method = "GET",
                                          .segment = "watch",
                                          .body = BodyRule::any,
                                          .lane = helper::hub::io_thread,
                                          .handler = [held](const Request&) {
                                              auto stream = std::make_shared<IdleStream>();
                                              *held = stream;
                                              Reply reply{200, "text/event-stream", ""};
                                              reply.stream = std::move(stream);
                                              return reply;
                                          }}};
        Served served(rows);
        served.send(h2_get(served.host(), "/watch"));
        std::string got;
        const auto read =
            served.read_until(got, [](const std::string& b) { return h2_reset_of_stream_1(b).has_value(); });
        replace_submit_response(nullptr);
        if (c.connection_ends) {
            EXPECT_EQ(read, Served::Read::closed);
        } else {
            ASSERT_EQ(read, Served::Read::enough) << "no reset of the stream";
            EXPECT_EQ(h2_reset_of_stream_1(got), std::uint32_t{NGHTTP2_INTERNAL_ERROR});
        }
        EXPECT_TRUE(served.on_loop([&] { return held->expired(); })) << "the reply is still held";
    }
}

// Bodies held by the connections' account of the budget: one beyond it is
// answered 503 with Retry-After before it is read in full, and the connection
// closes; one within it reaches its handler and is given back after it.
TEST(Connection, AStartBodyBeyondTheBudgetIsRefusedBeforeItIsRead) {
    constexpr std::size_t total = 100;
    auto calls = std::make_shared<std::atomic<int>>(0);
    const std::vector<RouteRow> rows{{.method = "POST",
                                      .segment = "held",
                                      .body = BodyRule::json,
                                      .lane = helper::hub::Lane::hashing,
                                      .handler = [calls](const Request& in) {
                                          ++*calls;
                                          return text_reply(200, std::to_string(in.body.size()));
                                      }}};
    const std::string sixty(60, 'x');
    const struct {
        const char* name;
        std::string framing;
        bool refused;
    } cases[] = {
        {"length at the bound", "Content-Length: 100\r\n\r\n" + std::string(total, 'x'), false},
        {"length beyond it", "Content-Length: 101\r\n\r\n" + std::string(total + 1, 'x'), true},
        {"chunked within it", "Transfer-Encoding: chunked\r\n\r\n3c\r\n" + sixty + "\r\n0\r\n\r\n", false},
        {"chunked growing beyond it",
         "Transfer-Encoding: chunked\r\n\r\n3c\r\n" + sixty + "\r\n3c\r\n" + sixty + "\r\n0\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *calls = 0;
        Served served(rows, total);
        served.send("POST /held HTTP/1.1\r\nHost: " + served.host() + "\r\nConnection: close\r\n" + c.framing);
        const auto response = served.until_closed();
        ASSERT_TRUE(response) << "the connection was left open";
        if (c.refused) {
            EXPECT_TRUE(response->starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << *response;
            EXPECT_NE(response->find("\r\nretry-after: 1\r\n"), std::string::npos) << *response;
            EXPECT_EQ(body_of(*response), helper::hub::bodies_busy_text);
            EXPECT_EQ(*calls, 0);
        } else {
            EXPECT_TRUE(response->starts_with("HTTP/1.1 200 OK\r\n")) << *response;
            EXPECT_EQ(*calls, 1);
        }
        EXPECT_EQ(served.bodies_held(), 0u);
    }
}

// True once `done` holds, false if it does not within the patience.
bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A body waiting behind a busy hashing thread is given back as soon as its
// client hangs up, not when the thread gets to it; its handler never runs.
TEST(Connection, AQueuedBodyIsGivenBackWhenItsClientLeaves) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    const std::vector<RouteRow> rows{{.method = "POST",
                                      .segment = "held",
                                      .body = BodyRule::json,
                                      .lane = helper::hub::Lane::hashing,
                                      .handler = [calls](const Request&) {
                                          ++*calls;
                                          return text_reply(200, "");
                                      }}};
    Served served(rows);
    std::promise<void> release;
    bool released = false;
    struct Release {
        std::promise<void>& p;
        const bool& done;
        ~Release() {
            if (!done) p.set_value();
        }
    } release_at_end{release, released};
    served.pool().post(helper::hub::Lane::hashing, [busy = release.get_future().share()] { busy.wait(); });

    served.send("POST /held HTTP/1.1\r\nHost: " + served.host() + "\r\nContent-Length: 1000\r\n\r\n" +
                std::string(1000, ' '));
    ASSERT_TRUE(eventually([&] { return served.bodies_held() == 1000; }));
    served.close_client();
    EXPECT_TRUE(eventually([&] { return served.bodies_held() == 0; })) << "still held while queued";

    std::promise<void> idle;
    release.set_value();
    released = true;
    served.pool().when_idle([&] { idle.set_value(); });
    ASSERT_EQ(idle.get_future().wait_for(patience), std::future_status::ready);
    EXPECT_EQ(*calls, 0);
}

}  // namespace
