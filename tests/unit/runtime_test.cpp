#include "service/hub/runtime/runtime.hpp"
#include "service/hub/runtime/work_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

namespace {

namespace asio = boost::asio;
using helper::hub::Lane;
using helper::hub::Runtime;
using helper::hub::WorkPool;
using namespace std::chrono_literals;

constexpr auto patience = 30s;

// Tells when the event loop it belongs to is destroyed.
struct LoopGone : asio::execution_context::service {
    static inline asio::execution_context::id id;
    explicit LoopGone(asio::execution_context& ctx) : service(ctx) {}
    ~LoopGone() override { gone.set_value(); }
    void shutdown() override {}
    std::promise<void> gone;
};

// A blocking handler may outlast the server's drain bound and the runtime. It
// holds its connection (here a timer of the loop) and ends by posting to the
// loop; both must find the loop still there, and the late post must not run.
TEST(Runtime, LoopsOutliveHandlersStillRunningOnThePool) {
    for (const auto lane : {Lane::hashing, Lane::core}) {
        WorkPool pool({1, 1});
        std::promise<void> release;
        std::promise<void> started;
        std::future<void> loop_gone;
        std::atomic<bool> late_ran{false};
        {
            Runtime runtime(pool, 2);
            const auto loop = runtime.executors().back();
            auto& ctx = asio::query(loop, asio::execution::context);
            loop_gone = asio::use_service<LoopGone>(ctx).gone.get_future();
            auto connection = std::make_shared<asio::steady_timer>(loop, 1h);
            pool.post(lane, [connection, loop, &late_ran, &started, wait = release.get_future().share()] {
                started.set_value();
                wait.wait();
                connection->cancel();
                asio::post(loop, [&late_ran] { late_ran = true; });
            });
            ASSERT_EQ(started.get_future().wait_for(patience), std::future_status::ready);
        }
        EXPECT_EQ(loop_gone.wait_for(0s), std::future_status::timeout) << "freed under a running handler";
        release.set_value();
        EXPECT_EQ(loop_gone.wait_for(patience), std::future_status::ready) << "kept after the pool went idle";
        EXPECT_FALSE(late_ran);
    }
}

// With nothing on the pool the loops go with the runtime, as before.
TEST(Runtime, LoopsGoWithTheRuntimeWhenThePoolIsIdle) {
    WorkPool pool({1, 1});
    std::future<void> loop_gone;
    {
        Runtime runtime(pool, 2);
        loop_gone = asio::use_service<LoopGone>(runtime.context()).gone.get_future();
        pool.run_on(Lane::core, [] {});
        // run_on returns once the job has run, while its thread still holds
        // it and the pool still counts it; the runtime must go when idle.
        std::promise<void> idle;
        pool.when_idle([&idle] { idle.set_value(); });
        ASSERT_EQ(idle.get_future().wait_for(patience), std::future_status::ready);
    }
    EXPECT_EQ(loop_gone.wait_for(0s), std::future_status::ready);
}

}  // namespace
