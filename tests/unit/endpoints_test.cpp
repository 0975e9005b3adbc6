#include "service/hub/core/core_digest.hpp"
#include "service/hub/api/endpoints.hpp"
#include "service/hub/api/start_request.hpp"
#include "service/hub/http/connection.hpp"
#include "service/hub/core/supervisor.hpp"
#include "service/hub/core/verify.hpp"
#include "test_core_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using helper::hub::join_log_entries;
using helper::hub::Reply;
using helper::hub::RouteRow;
using helper::hub::Lane;
using helper::hub::RouteTable;
using helper::hub::Supervisor;

// The answer of the helper's own handler for the route of `segment`.
Reply answer(Supervisor& supervisor, std::string_view segment, std::string_view body = {}) {
    for (const RouteRow& row : helper::hub::production_routes(supervisor))
        if (row.segment == segment) return row.handler({.head = {}, .body = body, .stop = {}});
    ADD_FAILURE() << "no route for " << segment;
    return {};
}

// What the helper's own routes mean for the transport: whatever holds the work
// pool (every hashing thread busy with a start, the core thread waiting for a
// stop), ping and logs still answer. A route that blocks on an I/O thread, or
// one that answers at once queued behind the pool, fails this.
TEST(Endpoints, PingAndLogsAnswerWhileEveryPoolThreadIsBusy) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    constexpr auto patience = std::chrono::seconds(30);

    Supervisor supervisor;
    auto& pool = supervisor.pool();
    std::promise<void> release;
    const auto released = release.get_future().share();
    std::vector<std::promise<void>> started(helper::hub::WorkPool::for_this_machine().hashing + 1);
    for (std::size_t i = 0; i < started.size(); ++i) {
        pool.post(i == 0 ? Lane::core : Lane::hashing, [&started, i, released] {
            started[i].set_value();
            released.wait();
        });
    }
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } release_at_end{release};
    for (auto& s : started) ASSERT_EQ(s.get_future().wait_for(patience), std::future_status::ready);

    asio::io_context loop(1);
    tcp::acceptor acceptor(loop, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(loop);
    client.connect(acceptor.local_endpoint());
    const RouteTable table(acceptor.local_endpoint().port(), helper::hub::production_routes(supervisor));
    const helper::hub::BodyBudget bodies({});
    std::make_shared<helper::hub::detail::Connection>(acceptor.accept(), table, pool, bodies, std::stop_token{},
                                                      [] {})
        ->start();
    std::thread runner([&loop] { loop.run(); });

    for (const std::string_view segment : {"ping", "logs"}) {
        const std::string request = "GET /" + std::string(segment) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(acceptor.local_endpoint().port()) + "\r\n\r\n";
        boost::system::error_code written;
        asio::write(client, asio::buffer(request), written);
        if (written) {
            ADD_FAILURE() << segment << ": " << written.message();
            break;
        }
        auto answer = std::async(std::launch::async, [&client] {
            boost::beast::flat_buffer buffer;
            boost::beast::http::response<boost::beast::http::string_body> response;
            boost::system::error_code ec;
            boost::beast::http::read(client, buffer, response, ec);
            return ec ? 0u : response.result_int();
        });
        if (answer.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << segment << " waited for the pool";
            boost::system::error_code ignored;
            client.shutdown(tcp::socket::shutdown_both, ignored);  // ends the read
            break;
        }
        EXPECT_EQ(answer.get(), 200u) << segment;
    }
    // The connection ends with its client, and with it the loop's last work.
    client.close();
    runner.join();
}

TEST(LogsBody, EntriesAreJoinedWithOneMoreLineFeed) {
    EXPECT_EQ(join_log_entries({}), "");
    EXPECT_EQ(join_log_entries({"hello\n"}), "hello\n");
    EXPECT_EQ(join_log_entries({"a\n", "b\n"}), "a\n\nb\n");
    EXPECT_EQ(join_log_entries({"\n", "\n", "c\r\n"}), "\n\n\n\nc\r\n");
}

TEST(Endpoints, LogsIsPlainTextWithoutCharset) {
    Supervisor supervisor({}, {1, 1});
    supervisor.push_log_line("endpoint test entry");
    const auto reply = answer(supervisor, "logs");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/plain");
    EXPECT_TRUE(reply.payload().ends_with("endpoint test entry\n")) << reply.payload();
    EXPECT_EQ(reply.payload(), join_log_entries(supervisor.log_snapshot()));
}

// Concurrent answers of an unchanged ring carry one body between them.
TEST(Endpoints, LogsAnswersShareOneBodyUntilTheRingChanges) {
    Supervisor supervisor({}, {1, 1});
    supervisor.push_log_line("shared body entry");
    const auto a = answer(supervisor, "logs");
    const auto b = answer(supervisor, "logs");
    ASSERT_NE(a.shared_body, nullptr);
    EXPECT_EQ(a.shared_body, b.shared_body);
    supervisor.push_log_line("next entry");
    const auto c = answer(supervisor, "logs");
    EXPECT_NE(c.shared_body, a.shared_body);
    EXPECT_TRUE(c.payload().ends_with("shared body entry\n\nnext entry\n")) << c.payload();
}

TEST(Endpoints, PingAnswersTheDigestOfTheCoreThatStartAccepts) {
    Supervisor supervisor({}, {1, 1});
    const auto reply = answer(supervisor, "ping");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    ASSERT_EQ(reply.body.size(), 64u);
    EXPECT_EQ(reply.body.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(reply.body, helper::hub::expected_core_digest());
    EXPECT_EQ(*helper::hub::file_sha256_hex(test_support::test_core_path().string()), reply.body);
}

TEST(Endpoints, StartAndStopAnswerPlainText) {
    Supervisor supervisor({}, {1, 1});
    const auto refused = answer(supervisor, "start", R"({"path":"/nonexistent/core","arg":""})");
    EXPECT_EQ(refused.status, 200u);
    EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, helper::hub::refusal_message(""));
    const auto stopped = answer(supervisor, "stop");
    EXPECT_EQ(stopped.status, 200u);
    EXPECT_EQ(stopped.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(stopped.body, "");
}

// The start handler decodes its own document; what it refuses never reaches a launch.
TEST(Endpoints, StartRefusesABodyThatIsNoStartDocument) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
        {R"(["p","a",null,null,1])", "trailing characters at line 1 column 19"},
        {"{\"path\":\"p\",\n\"arg\":7}", "invalid type: integer `7`, expected a string at line 2 column 8"},
    };
    Supervisor supervisor({}, {1, 1});
    for (const auto& [body, cause] : cases) {
        const auto reply = answer(supervisor, "start", body);
        EXPECT_EQ(reply.status, 400u) << body;
        EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, "Request body deserialize error: " + std::string(cause)) << body;
    }
}

TEST(EndpointsDeathTest, ShutdownAnswersThenEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Supervisor supervisor({}, {1, 1});
            const auto start = std::chrono::steady_clock::now();
            const auto reply = answer(supervisor, "shutdown");
            // Still here after answering and well into the countdown (the black-box
            // test measures the 100 ms; a tighter margin here fails on a busy machine).
            if (reply.status != 200 || !reply.body.empty()) std::_Exit(2);
            std::this_thread::sleep_until(start + std::chrono::milliseconds(50));
            std::fputs("alive", stderr);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "alive");
}

// The service host reports its end from this hook; it must run on the way out,
// after the answer and before the process has gone.
TEST(EndpointsDeathTest, ShutdownRunsTheExitHookLastOnItsWayOut) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Supervisor supervisor({.listening = {}, .before_exit = [] { std::fputs("[hook]", stderr); }}, {1, 1});
            const auto reply = answer(supervisor, "shutdown");
            std::fputs("[answered]", stderr);
            if (reply.status != 200) std::_Exit(2);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "^\\[answered\\]\\[hook\\]$");
}

}  // namespace
