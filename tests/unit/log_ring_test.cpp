#include "service/hub/log_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

TEST(LogRing, ProcessRingHoldsTheLastHundredPushes) {
    for (int i = 1; i <= 101; ++i) helper::hub::push_log_line("process ring " + std::to_string(i));
    const std::vector<std::string> copy = helper::hub::log_snapshot();
    ASSERT_EQ(copy.size(), log_ring_capacity);
    EXPECT_EQ(copy.front(), "process ring 2\n");
    EXPECT_EQ(copy.back(), "process ring 101\n");
}

}  // namespace
