#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using helper::hub::log_ring_capacity;
using helper::hub::LogRing;

std::vector<std::string> entries(int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back(std::to_string(i) + "\n");
    return out;
}

TEST(LogRing, KeepsTheLastHundredPushesOldestFirst) {
    struct Case {
        int pushes;
        int first_kept;
    };
    for (const Case c : {Case{0, 1}, {1, 1}, {99, 1}, {100, 1}, {101, 2}, {250, 151}}) {
        LogRing ring;
        for (int i = 1; i <= c.pushes; ++i) ring.push(std::to_string(i));
        EXPECT_EQ(ring.snapshot(), entries(c.first_kept, c.pushes)) << c.pushes << " pushes";
    }
}

TEST(LogRing, EntryIsTheTextAndOneLineFeed) {
    LogRing ring;
    ring.push("");
    ring.push("a\r");
    ring.push("b\n");
    EXPECT_EQ(ring.snapshot(), (std::vector<std::string>{"\n", "a\r\n", "b\n\n"}));
}

// Entries are "p<producer> <sequence> " and a fixed padding, so a torn or
// mixed copy shows up as a malformed entry.
TEST(LogRing, SnapshotsDuringPushesSeeWholeEntriesInPushOrder) {
    constexpr int producers = 4;
    constexpr int pushes_each = 5000;
    const std::string padding(200, '.');
    LogRing ring;
    std::atomic<int> running{producers};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < pushes_each; ++i)
                ring.push("p" + std::to_string(p) + " " + std::to_string(i) + " " + padding);
            --running;
        });

    do {
        const std::vector<std::string> copy = ring.snapshot();
        ASSERT_LE(copy.size(), log_ring_capacity);
        int last_seen[producers] = {-1, -1, -1, -1};
        for (const std::string& e : copy) {
            int p = -1, i = -1, end = 0;
            ASSERT_EQ(std::sscanf(e.c_str(), "p%d %d %n", &p, &i, &end), 2) << e;
            ASSERT_TRUE(p >= 0 && p < producers) << e;
            ASSERT_EQ(e.substr(static_cast<std::size_t>(end)), padding + "\n");
            EXPECT_GT(i, last_seen[p]) << "entries of one producer out of order";
            last_seen[p] = i;
        }
    } while (running > 0);
    for (auto& t : threads) t.join();
    EXPECT_EQ(ring.snapshot().size(), log_ring_capacity);
}

TEST(LogRing, TheSupervisorsRingHoldsTheLastHundredPushes) {
    helper::hub::Supervisor supervisor({}, {1, 1});
    for (int i = 1; i <= 101; ++i) supervisor.push_log_line("process ring " + std::to_string(i));
    const std::vector<std::string> copy = supervisor.log_snapshot();
    ASSERT_EQ(copy.size(), log_ring_capacity);
    EXPECT_EQ(copy.front(), "process ring 2\n");
    EXPECT_EQ(copy.back(), "process ring 101\n");
}

// The shared body is what joining a snapshot gives, for any ring content.
TEST(LogRingJoined, IsTheSnapshotJoinedWithOneMoreLineFeed) {
    for (const int pushes : {0, 1, 2, 100, 101, 250}) {
        LogRing ring;
        for (int i = 1; i <= pushes; ++i) ring.push(i % 3 == 0 ? "" : "entry " + std::to_string(i));
        std::string expected;
        for (const std::string& e : ring.snapshot()) expected += (expected.empty() ? "" : "\n") + e;
        const auto body = ring.joined(1024 * 1024);
        ASSERT_NE(body, nullptr);
        EXPECT_EQ(*body, expected) << pushes << " pushes";
    }
}

TEST(LogRingJoined, IsSharedUntilTheRingChanges) {
    LogRing ring;
    ring.push("a");
    const auto first = ring.joined(1024);
    EXPECT_EQ(ring.joined(1024), first) << "an unchanged ring must not be joined again";
    ring.push("b");
    const auto second = ring.joined(1024);
    EXPECT_NE(second, first);
    EXPECT_EQ(*first, "a\n") << "a body already handed out never changes";
    EXPECT_EQ(*second, "a\n\nb\n");
}

// Bodies held by callers count against the budget until the last holder lets
// go; a ring larger than the budget is still served when nothing else is held.
TEST(LogRingJoined, RefusesANewBodyBeyondTheBytesStillHeld) {
    const std::string line(99, 'x');  // entries of 100 bytes
    LogRing ring;
    ring.push(line);
    auto held = ring.joined(250);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(ring.joined_bytes_held(), 100u);
    ring.push(line);  // the next body is 201 bytes: 301 held in all
    EXPECT_EQ(ring.joined(250), nullptr);
    EXPECT_EQ(ring.joined(301).use_count(), 1) << "within the budget it is made";
    EXPECT_EQ(ring.joined_bytes_held(), 100u) << "the body dropped by its caller is no longer counted";
    held.reset();
    EXPECT_EQ(ring.joined_bytes_held(), 0u);
    for (int i = 0; i < 5; ++i) ring.push(line);
    const auto alone = ring.joined(250);
    ASSERT_NE(alone, nullptr) << "nothing held: the whole ring is served whatever its size";
    EXPECT_EQ(alone->size(), 7 * 100u + 6u);
    EXPECT_EQ(ring.joined_bytes_held(), alone->size());
}

TEST(LogRingJoined, ABodyOutlivesItsRing) {
    std::shared_ptr<const std::string> body;
    {
        LogRing ring;
        ring.push("kept");
        body = ring.joined(1024);
    }
    EXPECT_EQ(*body, "kept\n");
}

}  // namespace
