// The story of a core's end: its record, the bounded history, and what the
// supervisor records for ends of each kind with the real test core.
#include "service/hub/core/core_end.hpp"
#include "service/hub/api/start_request.hpp"
#include "service/hub/core/supervisor.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using helper::hub::CoreEnd;
using helper::hub::EndCause;
using helper::hub::StartOutcome;
using helper::hub::StartParams;
using helper::hub::Supervisor;
using helper::platform::ExitStatus;
using test_support::eventually;
using test_support::test_core_path;

TEST(CoreEnd, TimesAreRfc3339InUtcWithMilliseconds) {
    using std::chrono::sys_days;
    const struct {
        std::chrono::system_clock::time_point t;
        const char* text;
    } cases[] = {
        {std::chrono::system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {sys_days{std::chrono::year{2027} / 1 / 1} + 10h + 45min + 123ms, "2027-01-01T10:45:00.123Z"},
        {sys_days{std::chrono::year{2024} / 2 / 29} + 23h + 59min + 59s + 999ms + 999us, "2024-02-29T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(helper::hub::rfc3339_utc_ms(c.t), c.text);
}

TEST(CoreEnd, ExitCodesInHexAsAnNtstatusIsShown) {
    EXPECT_EQ(helper::hub::exit_code_hex(0xC0000005u), "0xC0000005");
    EXPECT_EQ(helper::hub::exit_code_hex(1), "0x00000001");
}

TEST(CoreEnd, AFailureIsANonZeroCodeASignalOrAnUnknownEnd) {
    const struct {
        std::optional<ExitStatus> status;
        bool failed;
    } cases[] = {
        {ExitStatus{0, std::nullopt}, false},
        {ExitStatus{3, std::nullopt}, true},
        {ExitStatus{139, 11}, true},
        {std::nullopt, true},
    };
    for (const auto& c : cases) {
        CoreEnd end;
        end.status = c.status;
        EXPECT_EQ(end.failed(), c.failed) << (c.status ? c.status->code : 0);
    }
}

TEST(CoreEnd, TheHistoryKeepsTheTenNewestOldestFirst) {
    helper::hub::EndHistory history;
    for (std::uint32_t pid = 1; pid <= 13; ++pid) {
        CoreEnd end;
        end.pid = pid;
        history.push(end);
    }
    std::vector<std::uint32_t> pids;
    for (const auto& end : history.snapshot()) pids.push_back(end.pid);
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST(CoreEnd, AnEndsLinesAreItsTailsFiveNewestAtEachSnapshot) {
    auto tail = std::make_shared<helper::hub::OutputTail>();
    helper::hub::EndHistory history;
    tail->push("line 1");
    history.push(CoreEnd{}, tail);
    EXPECT_EQ(history.snapshot().at(0).last_lines, std::vector<std::string>{"line 1"});
    // What was still in the pipe when the end was recorded.
    for (int i = 2; i <= 7; ++i) tail->push("line " + std::to_string(i));
    EXPECT_EQ(history.snapshot().at(0).last_lines,
              (std::vector<std::string>{"line 3", "line 4", "line 5", "line 6", "line 7"}));
}

TEST(CoreEnd, TheStoryWaitsForTheReaderToReachTheEndOfThePipe) {
    helper::hub::OutputTail tail;
    tail.push("line 1");
    // A pipe nobody closes: the story goes with what was read by the bound.
    EXPECT_EQ(tail.lines_at_close(0ms), std::vector<std::string>{"line 1"});
    // The reader's last lines, read after the end was recorded, are in it.
    std::thread reader([&] {
        tail.push("line 2");
        tail.close();
    });
    EXPECT_EQ(tail.lines_at_close(24h), (std::vector<std::string>{"line 1", "line 2"}));
    reader.join();
}

StartOutcome start(Supervisor& supervisor, const std::string& script) {
    const StartParams params{test_core_path().string(), script, std::nullopt, std::nullopt};
    return supervisor.start_core(params.path, helper::hub::launch_command(params));
}

// The n-th end once its last lines are `lines`: the reader may take them
// after the waiter has recorded the end.
std::optional<CoreEnd> nth_end(Supervisor& supervisor, std::size_t n, const std::vector<std::string>& lines) {
    std::optional<CoreEnd> end;
    eventually([&] {
        const auto ends = supervisor.core_ends();
        if (ends.size() >= n) end = ends[n - 1];
        return end && end->last_lines == lines;
    });
    return end;
}

TEST(CoreEnd, EachEndIsToldWithItsStatusCauseAndLastLines) {
#ifdef _WIN32
    const ExitStatus crashed{0xC0000005u, std::nullopt};
#else
    const ExitStatus crashed{139, 11};
#endif
    const struct {
        const char* script;
        ExitStatus status;
    } by_itself[] = {
        {"lines 7;exit 139", {139, std::nullopt}},
        {"lines 7;segv", crashed},
        {"lines 7;exit 0", {0, std::nullopt}},
    };
    Supervisor supervisor({}, {1, 1});
    std::size_t n = 0;
    for (const auto& c : by_itself) {
        SCOPED_TRACE(c.script);
        const auto before = std::chrono::system_clock::now();
        ASSERT_EQ(start(supervisor, c.script).kind, StartOutcome::Kind::launched);
        const auto end = nth_end(supervisor, ++n, {"line 3", "line 4", "line 5", "line 6", "line 7"});
        ASSERT_TRUE(end);
        EXPECT_EQ(end->last_lines, (std::vector<std::string>{"line 3", "line 4", "line 5", "line 6", "line 7"}));
        EXPECT_EQ(end->status, c.status);
        EXPECT_EQ(end->asked, EndCause::none);
        EXPECT_LE(before, end->started);
        EXPECT_LE(end->started, end->ended);
    }
    const auto state = supervisor.core_state();
    EXPECT_EQ(state.phase, helper::hub::CoreState::Phase::exited);

    // Asked for: a start replaces a running core, a stop ends the next.
    // Each once its lines are in: ended earlier, it would have none.
    const auto wrote = [&](const char* last) {
        return eventually([&] {
            const auto entries = supervisor.log_snapshot();
            return !entries.empty() && entries.back() == std::string(last) + "\n";
        });
    };
    ASSERT_EQ(start(supervisor, "bytes 6f6e650a;sleep 60000").kind, StartOutcome::Kind::launched);
    ASSERT_TRUE(wrote("one"));
    ASSERT_EQ(start(supervisor, "lines 2;sleep 60000").kind, StartOutcome::Kind::launched);
    ASSERT_TRUE(wrote("line 2"));
    supervisor.stop_core();
    const auto replaced = nth_end(supervisor, ++n, {"one"});
    const auto stopped = nth_end(supervisor, ++n, {"line 1", "line 2"});
    ASSERT_TRUE(replaced && stopped);
    EXPECT_EQ(replaced->asked, EndCause::replace);
    EXPECT_EQ(replaced->last_lines, std::vector<std::string>{"one"});
    EXPECT_EQ(stopped->asked, EndCause::stop);
    EXPECT_EQ(stopped->last_lines, (std::vector<std::string>{"line 1", "line 2"}));
}

}  // namespace
