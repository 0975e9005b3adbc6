#include "service/hub/http/body_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using helper::hub::BodyAccount;
using helper::hub::BodyBudget;
using helper::hub::BodyHold;

// Two connections, 10 bytes each, 15 in all: each step grows one hold to a
// size and sees what both accounts and the total hold afterwards.
TEST(BodyBudget, HoldsStayWithinTheConnectionsShareAndTheTotal) {
    const struct Step {
        int hold;  // 0, 1: holds of connection A; 2: of connection B
        std::size_t to;
        bool granted;
        std::size_t a, b, total;
    } steps[] = {
        {0, 4, true, 4, 0, 4},
        {1, 6, true, 10, 0, 10},  // A's share is full
        {1, 7, false, 10, 0, 10},  // one byte beyond it: refused, nothing more held
        {0, 3, true, 10, 0, 10},   // a hold never shrinks by growing
        {2, 6, false, 10, 0, 10},  // B's share has room, the total has not
        {2, 5, true, 10, 5, 15},
        {0, 0, true, 10, 5, 15},
    };
    const BodyBudget budget({}, 10, 15);
    const BodyAccount a = budget.open_account(), b = budget.open_account();
    BodyHold holds[] = {a.hold(), a.hold(), b.hold()};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "hold " << s.hold << " to " << s.to);
        EXPECT_EQ(holds[s.hold].grow_to(s.to), s.granted);
        EXPECT_EQ(a.held(), s.a);
        EXPECT_EQ(b.held(), s.b);
        EXPECT_EQ(budget.held(), s.total);
    }
    // A hold of A given back makes room for B.
    holds[1].reset();
    EXPECT_EQ(a.held(), 4u);
    EXPECT_TRUE(holds[2].grow_to(10));
    EXPECT_EQ(budget.held(), 14u);
}

// A hold gives its bytes back when it goes, wherever it has been moved, and
// may outlive its budget and its connection's account.
TEST(BodyBudget, AHoldGivesItsBytesBackWhenItGoes) {
    std::optional<BodyBudget> budget(std::in_place, nullptr, 10, 10);
    std::optional<BodyAccount> account = budget->open_account();
    BodyHold first = account->hold();
    ASSERT_TRUE(first.grow_to(6));
    BodyHold moved = std::move(first);
    EXPECT_EQ(first.bytes(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from hold is empty
    EXPECT_FALSE(account->hold().grow_to(5));
    {
        BodyHold other = account->hold();
        ASSERT_TRUE(other.grow_to(4));
        other = std::move(moved);  // the 4 go, the 6 stay
        EXPECT_EQ(account->held(), 6u);
    }
    EXPECT_EQ(account->held(), 0u);
    EXPECT_EQ(budget->held(), 0u);

    BodyHold late = account->hold();
    ASSERT_TRUE(late.grow_to(10));
    account.reset();
    budget.reset();
    late.reset();  // would touch freed counters if the hold did not share them
    EXPECT_EQ(late.bytes(), 0u);
    EXPECT_FALSE(BodyHold().grow_to(1));
}

// The end of a burst is told once, when nothing is held any more after more
// than one connection's share was; small bodies coming and going tell nothing.
TEST(BodyBudget, TheEndOfABurstIsToldOnceNothingIsHeld) {
    int told = 0;
    const BodyBudget budget([&] { ++told; }, 10, 100);
    const BodyAccount a = budget.open_account(), b = budget.open_account();
    for (int i = 0; i < 3; ++i) {
        BodyHold small = a.hold();
        ASSERT_TRUE(small.grow_to(10));
    }
    EXPECT_EQ(told, 0);

    std::optional<BodyHold> x = a.hold(), y = b.hold();
    ASSERT_TRUE(x->grow_to(10));
    ASSERT_TRUE(y->grow_to(1));  // 11: more than one share
    x.reset();
    EXPECT_EQ(told, 0) << "told while a body is still held";
    y.reset();
    EXPECT_EQ(told, 1);
    BodyHold again = a.hold();
    ASSERT_TRUE(again.grow_to(10));
    again.reset();
    EXPECT_EQ(told, 1);
}

// Connections on several threads take and give back at once: the total is
// never exceeded and nothing is left held.
TEST(BodyBudget, ConcurrentHoldsNeverExceedTheTotal) {
    constexpr std::size_t total = 64;
    const BodyBudget budget({}, 16, total);
    std::atomic<bool> exceeded{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const BodyAccount account = budget.open_account();
            for (int i = 0; i < 20000; ++i) {
                BodyHold h = account.hold();
                for (std::size_t to : {std::size_t(1 + (i + t) % 8), std::size_t(12)}) {
                    (void)h.grow_to(to);
                    if (budget.held() > total || account.held() > 16) exceeded = true;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(exceeded);
    EXPECT_EQ(budget.held(), 0u);
}

TEST(BodyBudget, ReserveBodyNeverGrowsBeyondTheLargestBody) {
    constexpr std::size_t largest = helper::hub::RouteTable::max_start_body;
    std::string bytes;
    for (std::size_t size = 1; size <= largest; size += 4093) {
        helper::hub::reserve_body(bytes, size);
        bytes.resize(size);
        ASSERT_GE(bytes.capacity(), size);
        ASSERT_LE(bytes.capacity(), largest);
    }
    helper::hub::reserve_body(bytes, largest);
    EXPECT_EQ(bytes.capacity(), largest);
}

}  // namespace
