// The supervisor's wiring and the end of the threads it starts, with the real test core.
#include "service/hub/core/supervisor.hpp"
#include "service/hub/api/start_request.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#ifndef _WIN32
#include <sys/types.h>
#include <csignal>
#endif

namespace {

using helper::hub::CoreState;
using helper::hub::StartOutcome;
using helper::hub::StartParams;
using helper::hub::Supervisor;
using helper::platform::LoopbackPeer;
using test_support::test_core_path;
using namespace std::chrono_literals;
using test_support::eventually;

StartOutcome start(Supervisor& supervisor, const char* script) {
    const StartParams params{test_core_path().string(), script, std::nullopt, std::nullopt};
    return supervisor.start_core(params.path, helper::hub::launch_command(params));
}

// A launch error's caller is looked up for its report, which may take a few
// hundred milliseconds, with the core slot let go: a stop and another start
// go on while a lookup has no answer yet.
TEST(Supervisor, ALaunchErrorsCallerIsLookedUpWithTheCoreSlotLetGo) {
    Supervisor supervisor({}, {1, 1});
    std::promise<bool> asked;  // false: the report was left out, nobody asked
    std::promise<void> answer;
    std::atomic<bool> called{false};
    std::optional<StartOutcome> first;
    std::thread starter([&] {
        first = supervisor.launch_failed("first", [&] {
            called = true;
            asked.set_value(true);
            answer.get_future().wait();
            return LoopbackPeer{"0", 1};
        });
        if (!called) asked.set_value(false);
    });
    if (!asked.get_future().get()) {
        starter.join();
        GTEST_SKIP() << "this process's launch error reports are used up";
    }
    auto others = std::async(std::launch::async, [&] {
        supervisor.stop_core();
        return supervisor.launch_failed("second").kind;
    });
    // Only so that a lock still held fails the test rather than hanging it.
    const bool went_on = others.wait_for(60s) == std::future_status::ready;
    answer.set_value();
    starter.join();
    EXPECT_TRUE(went_on);
    EXPECT_EQ(others.get(), StartOutcome::Kind::launch_error);
    EXPECT_EQ(first, (StartOutcome{StartOutcome::Kind::launch_error, "first"}));
}

// The ring knows no hub: the output reader and the core's waiter tell the
// event streams themselves, and end() then joins what has finished.
TEST(Supervisor, ACoreThatEndedHasToldTheStreamsAndItsThreadsAreJoined) {
    Supervisor supervisor({}, {1, 1});
    auto watcher = supervisor.events().watch(std::nullopt);
    ASSERT_NE(watcher, nullptr);
    std::atomic<int> wakes{0};
    watcher->on_ready([&wakes] { ++wakes; });

    ASSERT_EQ(start(supervisor, "lines 2;exit 0").kind, StartOutcome::Kind::launched);
    const std::uint32_t pid = supervisor.core_state().pid;
    ASSERT_TRUE(eventually([&] { return supervisor.threads_running() == 0; }));
    EXPECT_GT(wakes.load(), 0);
    std::string sent;
    watcher->next(sent, 1 << 20);
    EXPECT_NE(sent.find("data: line 1\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("data: line 2\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"(data: {"state":"exited","pid":)" + std::to_string(pid) + R"(,"exit_code":0})"),
              std::string::npos)
        << sent;

    watcher.reset();
    const auto ended = supervisor.end();
    // A core that ends at once may have had its waiter joined already, when
    // the reader's thread was started; what end() finds is joined, none handed over.
    EXPECT_GE(ended.joined, 1u);
    EXPECT_LE(ended.joined, 2u);
    EXPECT_EQ(ended.handed_over, 0u);
    EXPECT_EQ(supervisor.threads_running(), 0u);
    EXPECT_EQ(supervisor.end().joined + supervisor.end().handed_over, 0u);  // nothing is ended twice
}

// Every supervisor draws its own run part: an id that one helper run issued
// is unknown to the next, which tells its client so instead of skipping lines.
TEST(Supervisor, EventIdsNameTheRunSoAnotherRunsIdGetsAGap) {
    const auto first_part = [](Supervisor& s, std::optional<std::string_view> last_event_id) {
        std::string out;
        s.events().watch(last_event_id)->next(out, 1 << 20);
        return out.substr(0, out.find("\n\n") + 2);
    };
    // The run part of a part that holds entry 1 alone, or "" when it is not 16 hex digits.
    const auto run_of = [](const std::string& part) {
        const std::string head = "event: log\nid: ", tail = "-1\ndata: line 1\n\n";
        if (part.size() != head.size() + 16 + tail.size() || !part.starts_with(head) || !part.ends_with(tail))
            return std::string();
        const std::string run = part.substr(head.size(), 16);
        return run.find_first_not_of("0123456789abcdef") == std::string::npos ? run : std::string();
    };
    Supervisor earlier({}, {1, 1});
    Supervisor later({}, {1, 1});
    earlier.push_log_line("line 1");
    later.push_log_line("line 1");
    const std::string earlier_part = first_part(earlier, std::nullopt);
    const std::string later_part = first_part(later, std::nullopt);
    const std::string earlier_run = run_of(earlier_part), later_run = run_of(later_part);
    ASSERT_NE(earlier_run, "") << earlier_part;
    ASSERT_NE(later_run, "") << later_part;
    EXPECT_NE(earlier_run, later_run);
    EXPECT_EQ(first_part(later, earlier_run + "-1"),
              "event: gap\nid: " + later_run + "-0\ndata: " + std::string(helper::hub::unknown_gap_text) + "\n\n");
}

#ifndef _WIN32
// A running core outlives the helper: its waiter and reader cannot be joined,
// so they are handed over, and go on with what they kept once the supervisor
// is gone: the waiter still reaps the core, which would otherwise stay a zombie.
TEST(Supervisor, TheThreadsOfARunningCoreAreHandedOverAndGoOnAfterTheEnd) {
    auto supervisor = std::make_unique<Supervisor>(helper::hub::LifecycleHooks{}, helper::hub::WorkPool::Size{1, 1});
    ASSERT_EQ(start(*supervisor, "sleep 60000").kind, StartOutcome::Kind::launched);
    const std::uint32_t pid = supervisor->core_state().pid;
    ASSERT_EQ(supervisor->threads_running(), 2u);

    const auto ended = supervisor->end();
    EXPECT_EQ(ended.joined, 0u);
    EXPECT_EQ(ended.handed_over, 2u);
    supervisor.reset();

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_TRUE(eventually([pid] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }))
        << "not reaped: " << pid;
}
#endif

// Runs count every launch, a failed one too, and every entry names the run
// and the pid it came from: the lines of a new core read apart from the
// former core's, and a launch error as the helper's own under its run.
TEST(Supervisor, EntriesCarryTheirRunAndPidAndALaunchErrorTakesARunOfItsOwn) {
    Supervisor supervisor({}, {1, 1});
    ASSERT_EQ(start(supervisor, "lines 1;exit 0").kind, StartOutcome::Kind::launched);
    const std::uint32_t first = supervisor.core_state().pid;
    ASSERT_TRUE(eventually([&] { return supervisor.threads_running() == 0; }));
    ASSERT_EQ(start(supervisor, "lines 1;exit 0").kind, StartOutcome::Kind::launched);
    const std::uint32_t second = supervisor.core_state().pid;
    ASSERT_TRUE(eventually([&] { return supervisor.threads_running() == 0; }));
    ASSERT_EQ(supervisor.launch_failed("no such file").kind, StartOutcome::Kind::launch_error);

    auto watcher = supervisor.events().watch(std::nullopt, std::nullopt, helper::hub::LogFormat::json);
    std::string sent;
    watcher->next(sent, 1 << 20);
    const auto entry = [](std::string_view text, std::uint64_t run, std::string pid) {
        return R"("text":")" + std::string(text) + R"(","run":)" + std::to_string(run) + R"(,"pid":)" + pid + "}";
    };
    std::size_t at = 0;
    for (const std::string& want : {entry("line 1", 1, std::to_string(first)),
                                    entry("line 1", 2, std::to_string(second)), entry("no such file", 3, "null")}) {
        // The time sits between text and run: compare around it.
        const std::size_t text = sent.find(want.substr(0, want.find(",") + 1), at);
        ASSERT_NE(text, std::string::npos) << sent;
        const std::size_t run = sent.find(want.substr(want.find(R"("run")")), text);
        ASSERT_NE(run, std::string::npos) << want << " in " << sent;
        at = run;
    }
    const auto status = supervisor.status();
    EXPECT_EQ(status.ends.size(), 2u);
    EXPECT_EQ(status.ends.at(1).run, 2u);
    EXPECT_EQ(status.newest_entry, 3u);
}

}  // namespace
