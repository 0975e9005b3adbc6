#include "service/hub/runtime/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace {

using helper::hub::ShutdownSignal;

TEST(ShutdownSignal, DiscardingTheSenderFiresTheReceiver) {
    auto [sender, receiver] = ShutdownSignal::make();
    int fired = 0;
    const auto first = receiver.on_fire([&] { ++fired; });
    { auto gone = std::move(sender); }
    EXPECT_EQ(fired, 1);
    const auto late = receiver.on_fire([&] { ++fired; });  // already fired: runs at once
    EXPECT_EQ(fired, 2);
}

TEST(ShutdownSignal, AWaiterWhoseSubscriptionEndedIsNeverCalled) {
    auto [sender, receiver] = ShutdownSignal::make();
    int kept = 0;
    int dropped = 0;
    auto keep = receiver.on_fire([&] { ++kept; });
    auto drop = receiver.on_fire([&] { ++dropped; });
    {
        // Moved-from and moved-over subscriptions take back nothing twice.
        auto moved = std::move(drop);
        drop = std::move(moved);
    }
    drop.reset();
    std::move(sender).send();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
}

// A subscriber that goes while its waiter runs on the firing thread must not
// return before the waiter has, nor leave what the waiter holds to be freed
// there: the fault a server's waiter once had at a stop.
TEST(ShutdownSignal, AnEndingSubscriptionWaitsForItsWaiterOnTheFiringThread) {
    auto [sender, receiver] = ShutdownSignal::make();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::optional<ShutdownSignal::Subscription> subscription = receiver.on_fire([&, held = std::move(held)] {
        entered.set_value();
        released.wait();
    });
    std::thread firing([s = std::move(sender)]() mutable { std::move(s).send(); });
    entered.get_future().wait();

    std::atomic<bool> ended = false;
    bool held_when_ended = true;
    std::thread subscriber([&] {
        subscription.reset();
        held_when_ended = !watch.expired();
        ended = true;
    });
    // Cannot fail when the wait is there; without it, the end is seen here.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended);
    release.set_value();
    subscriber.join();
    firing.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(held_when_ended);
}

TEST(ShutdownSignal, AWaiterMayEndItsOwnSubscription) {
    auto [sender, receiver] = ShutdownSignal::make();
    ShutdownSignal::Subscription own;
    int fired = 0;
    own = receiver.on_fire([&] {
        ++fired;
        own.reset();
    });
    std::thread firing([s = std::move(sender)]() mutable { std::move(s).send(); });
    firing.join();
    EXPECT_EQ(fired, 1);
}

}  // namespace
