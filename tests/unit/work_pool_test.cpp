#include "service/hub/api/start_request.hpp"
#include "service/hub/core/supervisor.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/verify.hpp"
#include "service/hub/runtime/work_pool.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using helper::hub::WorkPool;
using helper::hub::Lane;
using namespace std::chrono_literals;

// Long enough for a test that goes wrong to show as a failure, not a hang.
constexpr auto patience = 30s;

TEST(WorkPool, EveryQueuedJobRunsOnTheThreadsMadeAtTheStart) {
    const struct {
        WorkPool::Size size;
        int jobs;
    } cases[] = {{{1, 1}, 50}, {{2, 1}, 200}, {{4, 2}, 500}};
    for (const auto& c : cases) {
        std::atomic<int> done{0};
        std::mutex ids_mutex;
        std::set<std::thread::id> ids;
        {
            WorkPool pool(c.size);
            EXPECT_EQ(pool.thread_count(), c.size.hashing + c.size.core);
            for (int i = 0; i < c.jobs; ++i) {
                pool.post(i % 3 == 0 ? Lane::core : Lane::hashing, [&] {
                    {
                        std::lock_guard lock(ids_mutex);
                        ids.insert(std::this_thread::get_id());
                    }
                    ++done;
                });
            }
        }  // runs what is queued, then joins
        EXPECT_EQ(done.load(), c.jobs) << c.size.hashing << "+" << c.size.core;
        EXPECT_LE(ids.size(), c.size.hashing + c.size.core);
    }
}

TEST(WorkPool, CoreWorkRunsWhileEveryHashingThreadIsBusy) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Not std::latch: with the mingw-w64 GCC 12 library its wait can miss the
    // wake-up for good (no futex there, and the value is not checked again
    // under the lock), which hung this test under Wine.
    std::array<std::promise<void>, 2> hashing_busy;
    std::array<std::future<void>, 2> busy{hashing_busy[0].get_future(), hashing_busy[1].get_future()};
    WorkPool pool({2, 1});
    // Both hashing threads taken, and more hashing queued behind them.
    for (int i = 0; i < 6; ++i) {
        pool.post(Lane::hashing, [&, released, i] {
            if (i < 2) hashing_busy[static_cast<std::size_t>(i)].set_value();
            released.wait();
        });
    }
    for (auto& f : busy) f.wait();
    std::promise<void> stopped;
    auto stop_ran = stopped.get_future();
    pool.post(Lane::core, [&] { stopped.set_value(); });
    EXPECT_EQ(stop_ran.wait_for(patience), std::future_status::ready);
    release.set_value();
}

#ifndef _WIN32
TEST(WorkPool, HashingRunsBelowTheIoThreadsAndCoreWorkDoesNot) {
    WorkPool pool({1, 1});
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    for (const auto& [lane, lowered] : {std::pair{Lane::hashing, true}, std::pair{Lane::core, false}}) {
        std::promise<int> nice;
        auto f = nice.get_future();
        pool.post(lane, [&] { nice.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); });
        ASSERT_EQ(f.wait_for(patience), std::future_status::ready);
        if (lowered) EXPECT_GT(f.get(), own);
        else EXPECT_EQ(f.get(), own);
    }
}
#endif

// Left to escape, the exception would end the process through std::terminate
// with no line of the helper's own and the status of an abort.
TEST(WorkPoolDeathTest, AJobThatThrowsEndsTheHelperWithOneLineAndStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        Lane lane;
        std::function<void()> job;
        const char* line;
    } cases[] = {
        {Lane::hashing, [] { throw std::runtime_error("disk gone"); }, "disk gone"},
        {Lane::core, [] { throw 7; }, "unknown exception"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                WorkPool pool({1, 1});
                pool.post(c.lane, c.job);
                std::this_thread::sleep_for(std::chrono::seconds(30));
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(1),
            std::string("^helper: a worker thread's job failed: ") + c.line + "\\s*$");
    }
}

TEST(WorkPool, RunOnWaitsForTheResultFromTheOtherLaneAndRunsInlineOnItsOwn) {
    WorkPool pool({1, 1});
    std::promise<std::array<std::thread::id, 3>> ids;
    auto f = ids.get_future();
    pool.post(Lane::hashing, [&] {
        const auto self = std::this_thread::get_id();
        const auto core = pool.run_on(Lane::core, [] { return std::this_thread::get_id(); });
        const auto own = pool.run_on(Lane::hashing, [] { return std::this_thread::get_id(); });
        ids.set_value({self, core, own});
    });
    ASSERT_EQ(f.wait_for(patience), std::future_status::ready);
    const auto [self, core, own] = f.get();
    EXPECT_NE(core, self);
    EXPECT_EQ(own, self);
    EXPECT_EQ(pool.run_on(Lane::core, [] { return 42; }), 42);
}

// A file whose hashing never ends in a test's time: sparse where the file
// system allows it.
fs::path endless_file(const test_support::TempDir& dir) {
    const fs::path p = dir / "endless";
    // A byte written far out (resize_file stops at 2 GiB with MinGW).
    std::ofstream f(p, std::ios::binary);
    f.seekp(std::streamoff{1} << 40);
    f.put('x');
    return p;
}

TEST(Cancellation, HashingGivesUpBetweenBlocksOnceStopped) {
    test_support::TempDir dir;
    const auto path = endless_file(dir).string();
    auto hash = [&](std::stop_token stop) {
        return std::async(std::launch::async, [path, stop] {
            auto file = helper::platform::CoreFile::open(path);
            EXPECT_TRUE(file);
            return file && static_cast<bool>(helper::hub::file_sha256_hex(*file, stop));
        });
    };
    for (const auto delay : {0ms, 50ms}) {
        std::stop_source stopped_first, stopped_last;
        if (delay == 0ms) stopped_first.request_stop();
        auto first = hash(stopped_first.get_token());
        auto last = hash(stopped_last.get_token());
        std::this_thread::sleep_for(delay);
        stopped_first.request_stop();
        ASSERT_EQ(first.wait_for(patience), std::future_status::ready) << delay.count();
        EXPECT_FALSE(first.get()) << delay.count();
        // The other one, not stopped, is still reading.
        EXPECT_EQ(last.wait_for(0ms), std::future_status::timeout) << delay.count();
        stopped_last.request_stop();
        ASSERT_EQ(last.wait_for(patience), std::future_status::ready);
        EXPECT_FALSE(last.get());
    }
}

TEST(Cancellation, AStoppedStartLaunchesNothingAndLogsNothing) {
    helper::hub::Supervisor supervisor({}, {1, 1});
    supervisor.push_log_line("before the stopped start");
    const auto log_before = supervisor.log_snapshot();
    std::stop_source stop;
    stop.request_stop();
    // The core itself: had it not been stopped, this start would launch it.
    const helper::hub::StartParams params{test_support::test_core_path().string(), "sleep 60000", std::nullopt,
                                          std::nullopt};
    const auto outcome = supervisor.start_core(params.path, helper::hub::launch_command(params), stop.get_token());
    EXPECT_EQ(outcome.kind, helper::hub::StartOutcome::Kind::cancelled);
    EXPECT_EQ(outcome.text, "");
    EXPECT_EQ(supervisor.log_snapshot(), log_before);
    EXPECT_EQ(supervisor.core_state().phase, helper::hub::CoreState::Phase::none);
}

}  // namespace
