#include "service/hub/core/core_digest.hpp"
#include "service/hub/api/endpoints.hpp"
#include "service/hub/http/lifecycle.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/verify.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using helper::hub::join_log_entries;
using helper::hub::production_handlers;

TEST(LogsBody, EntriesAreJoinedWithOneMoreLineFeed) {
    EXPECT_EQ(join_log_entries({}), "");
    EXPECT_EQ(join_log_entries({"hello\n"}), "hello\n");
    EXPECT_EQ(join_log_entries({"a\n", "b\n"}), "a\n\nb\n");
    EXPECT_EQ(join_log_entries({"\n", "\n", "c\r\n"}), "\n\n\n\nc\r\n");
}

TEST(Endpoints, LogsIsPlainTextWithoutCharset) {
    helper::hub::push_log_line("endpoint test entry");
    const auto reply = production_handlers().logs();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/plain");
    EXPECT_TRUE(reply.payload().ends_with("endpoint test entry\n")) << reply.payload();
    EXPECT_EQ(reply.payload(), join_log_entries(helper::hub::log_snapshot()));
}

// Concurrent answers of an unchanged ring carry one body between them.
TEST(Endpoints, LogsAnswersShareOneBodyUntilTheRingChanges) {
    helper::hub::push_log_line("shared body entry");
    const auto a = production_handlers().logs();
    const auto b = production_handlers().logs();
    ASSERT_NE(a.shared_body, nullptr);
    EXPECT_EQ(a.shared_body, b.shared_body);
    helper::hub::push_log_line("next entry");
    const auto c = production_handlers().logs();
    EXPECT_NE(c.shared_body, a.shared_body);
    EXPECT_TRUE(c.payload().ends_with("shared body entry\n\nnext entry\n")) << c.payload();
}

TEST(Endpoints, PingAnswersTheDigestOfTheCoreThatStartAccepts) {
    const auto reply = production_handlers().ping();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
    ASSERT_EQ(reply.body.size(), 64u);
    EXPECT_EQ(reply.body.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(reply.body, helper::hub::expected_core_digest());
    EXPECT_EQ(*helper::hub::file_sha256_hex(test_support::test_core_path().string()), reply.body);
}

TEST(Endpoints, StartAndStopAnswerPlainText) {
    const auto refused = production_handlers().start({"/nonexistent/core", "", std::nullopt, std::nullopt}, {});
    EXPECT_EQ(refused.status, 200u);
    EXPECT_EQ(refused.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, helper::hub::refusal_message(""));
    const auto stopped = production_handlers().stop();
    EXPECT_EQ(stopped.status, 200u);
    EXPECT_EQ(stopped.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(stopped.body, "");
}

TEST(EndpointsDeathTest, ShutdownAnswersThenEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto start = std::chrono::steady_clock::now();
            const auto reply = production_handlers().shutdown();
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
            const auto reply = production_handlers().shutdown();
            std::fputs("[answered]", stderr);
            if (reply.status != 200) std::_Exit(2);
            std::this_thread::sleep_for(std::chrono::seconds(10));
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "^\\[answered\\]\\[hook\\]$");
}

}  // namespace
