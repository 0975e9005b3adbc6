#include "service/hub/core/core_digest.hpp"
#include "service/hub/api/endpoints.hpp"
#include "service/hub/http/lifecycle.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/verify.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using helper::hub::join_log_entries;
using helper::hub::Reply;
using helper::hub::RouteRow;
using helper::hub::Runs;

// The answer of the helper's own handler for the route of `segment`.
Reply answer(std::string_view segment, const helper::hub::StartParams* params = nullptr) {
    for (const RouteRow& row : helper::hub::production_routes())
        if (row.segment == segment) return row.handler({.params = params, .stop = {}});
    ADD_FAILURE() << "no route for " << segment;
    return {};
}

// Order decides which refusal wins; a handler that may block (hashing, waiting
// for a core) on an I/O thread stalls every connection of that thread.
TEST(Endpoints, RoutesInTheirOrderWithTheirBodyAndThread) {
    struct Expected {
        std::string_view method, segment;
        bool wants_body;
        Runs runs;
    };
    const std::vector<Expected> expected = {
        {"GET", "ping", false, Runs::io_thread},
        {"POST", "start", true, Runs::hashing_lane},
        {"POST", "stop", false, Runs::core_lane},
        {"GET", "logs", false, Runs::io_thread},
        {"POST", "shutdown", false, Runs::io_thread},
        {"GET", "events", false, Runs::io_thread},
    };
    const auto rows = helper::hub::production_routes();
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].method, expected[i].method) << i;
        EXPECT_EQ(rows[i].segment, expected[i].segment) << i;
        EXPECT_EQ(rows[i].wants_body, expected[i].wants_body) << expected[i].segment;
        EXPECT_EQ(rows[i].runs, expected[i].runs) << expected[i].segment;
        EXPECT_TRUE(rows[i].handler) << expected[i].segment;
    }
}

TEST(LogsBody, EntriesAreJoinedWithOneMoreLineFeed) {
    EXPECT_EQ(join_log_entries({}), "");
    EXPECT_EQ(join_log_entries({"hello\n"}), "hello\n");
    EXPECT_EQ(join_log_entries({"a\n", "b\n"}), "a\n\nb\n");
    EXPECT_EQ(join_log_entries({"\n", "\n", "c\r\n"}), "\n\n\n\nc\r\n");
}

TEST(Endpoints, LogsIsPlainTextWithoutCharset) {
    helper::hub::push_log_line("endpoint test entry");
    const auto reply = answer("logs");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/plain");
    EXPECT_TRUE(reply.payload().ends_with("endpoint test entry\n")) << reply.payload();
    EXPECT_EQ(reply.payload(), join_log_entries(helper::hub::log_snapshot()));
}

// Concurrent answers of an unchanged ring carry one body between them.
TEST(Endpoints, LogsAnswersShareOneBodyUntilTheRingChanges) {
    helper::hub::push_log_line("shared body entry");
    const auto a = answer("logs");
    const auto b = answer("logs");
    ASSERT_NE(a.shared_body, nullptr);
    EXPECT_EQ(a.shared_body, b.shared_body);
    helper::hub::push_log_line("next entry");
    const auto c = answer("logs");
    EXPECT_NE(c.shared_body, a.shared_body);
    EXPECT_TRUE(c.payload().ends_with("shared body entry\n\nnext entry\n")) << c.payload();
}

TEST(Endpoints, PingAnswersTheDigestOfTheCoreThatStartAccepts) {
    const auto reply = answer("ping");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    ASSERT_EQ(reply.body.size(), 64u);
    EXPECT_EQ(reply.body.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(reply.body, helper::hub::expected_core_digest());
    EXPECT_EQ(*helper::hub::file_sha256_hex(test_support::test_core_path().string()), reply.body);
}

TEST(Endpoints, StartAndStopAnswerPlainText) {
    const helper::hub::StartParams params{"/nonexistent/core", "", std::nullopt, std::nullopt};
    const auto refused = answer("start", &params);
    EXPECT_EQ(refused.status, 200u);
    EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, helper::hub::refusal_message(""));
    const auto stopped = answer("stop");
    EXPECT_EQ(stopped.status, 200u);
    EXPECT_EQ(stopped.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(stopped.body, "");
}

TEST(EndpointsDeathTest, ShutdownAnswersThenEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto start = std::chrono::steady_clock::now();
            const auto reply = answer("shutdown");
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
            helper::hub::set_lifecycle_hooks({.listening = {}, .before_exit = [] { std::fputs("[hook]", stderr); }});
            const auto reply = answer("shutdown");
            std::fputs("[answered]", stderr);
            if (reply.status != 200) std::_Exit(2);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "^\\[answered\\]\\[hook\\]$");
}

}  // namespace
