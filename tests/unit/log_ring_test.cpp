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
using helper::hub::log_ring_launch_share;
using helper::hub::LogRing;
using helper::hub::LogSource;

// Both ends are included, and a first above last gives an empty list, which is how zero pushes are
// expressed as entries(1, 0).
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
    // With 250 pushes the oldest entry kept is 250 - 100 + 1 = 151.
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

    // The body runs at least once, even if the producers finish before the first snapshot.
    do {
        const std::vector<std::string> copy = ring.snapshot();
        ASSERT_LE(copy.size(), log_ring_capacity);
        int last_seen[producers] = {-1, -1, -1, -1};
        for (const std::string& e : copy) {
            int p = -1, i = -1, end = 0;
            // %n stores the number of characters read so far without adding to the result, so 2
            // means both numbers were found and end is where the padding starts.
            ASSERT_EQ(std::sscanf(e.c_str(), "p%d %d %n", &p, &i, &end), 2) << e;
            ASSERT_TRUE(p >= 0 && p < producers) << e;
            ASSERT_EQ(e.substr(static_cast<std::size_t>(end)), padding + "\n");
            // Gaps are fine, since older entries drop out between snapshots, but numbers of one
            // producer must rise.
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

// Pushes written as a string: 'c' a core line, 'e' a launch error, numbered
// apart ("c1", "e1", ...); the entries the ring holds afterwards.
std::vector<std::string> after_pushes(LogRing& ring, const std::string& pushes) {
    int core = 0, launch = 0;
    for (const char p : pushes) {
        if (p == 'c') ring.push("c" + std::to_string(++core));
        else ring.push("e" + std::to_string(++launch), LogSource::launch);
    }
    return ring.snapshot();
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::vector<std::string> named(char kind, int first, int last) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i) out.push_back(kind + std::to_string(i) + "\n");
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LogRingLaunchShare, FailedStartsNeverHoldMoreThanTheirShare) {
    static_assert(log_ring_launch_share == 10);
    std::vector<std::string> interleaved = named('c', 11, 90);
    for (int i = 91; i <= 100; ++i) interleaved = interleaved + named('c', i, i) + named('e', i, i);
    struct Case {
        const char* name;
        std::string pushes;
        std::vector<std::string> held;
    } cases[] = {
        {"100 failed starts, then 30 core lines", repeat("e", 100) + repeat("c", 30),
         named('e', 91, 100) + named('c', 1, 30)},
        {"30 core lines, then 100 failed starts", repeat("c", 30) + repeat("e", 100),
         named('c', 1, 30) + named('e', 91, 100)},
        {"a failed start after each of 100 core lines", repeat("ce", 100), interleaved},
        {"core lines alone fill the ring", repeat("c", 150), named('c', 51, 150)},
        {"errors within their share go as the oldest", repeat("e", 5) + repeat("c", 200), named('c', 101, 200)},
        {"within their share they are the ring's as any", "eecee",
         named('e', 1, 2) + named('c', 1, 1) + named('e', 3, 4)},
    };
    for (const Case& c : cases) {
        LogRing ring;
        EXPECT_EQ(after_pushes(ring, c.pushes), c.held) << c.name;
    }
}

// A launch error that goes from among other entries leaves its number unused:
// a reader after any number is given the next ones still held, by their own numbers.
TEST(LogRingLaunchShare, EntriesKeepTheirNumbersAcrossEveryEviction) {
    LogRing ring;
    after_pushes(ring, "cec" + repeat("e", 10));  // 1 c1, 2 e1, 3 c2, 4..13 e2..e11: e1 goes
    const auto numbers = [&](std::uint64_t after, std::size_t max_bytes = 1 << 20) {
        const LogRing::Numbered got = ring.entries_after(after, max_bytes);
        std::vector<std::uint64_t> out;
        for (const auto& e : got.entries) out.push_back(e.number);
        EXPECT_EQ(got.first, out.empty() ? ring.newest_number() + 1 : out.front()) << "after " << after;
        return out;
    };
    EXPECT_EQ(numbers(0), (std::vector<std::uint64_t>{1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(numbers(1), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(numbers(2), numbers(1));
    EXPECT_EQ(numbers(12), (std::vector<std::uint64_t>{13}));
    EXPECT_EQ(numbers(13), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(numbers(1, 1), (std::vector<std::uint64_t>{3})) << "at least one, however few bytes";
    EXPECT_EQ(*ring.entries_after(1, 1).entries.front().text, "c2\n");
    EXPECT_EQ((std::pair{ring.oldest_number(), ring.newest_number()}),
              (std::pair<std::uint64_t, std::uint64_t>{1, 13}));

    // 100 core lines more (14 to 113) push out the twelve older entries, errors among them.
    after_pushes(ring, repeat("c", 100));
    EXPECT_EQ((std::pair{ring.oldest_number(), ring.newest_number()}),
              (std::pair<std::uint64_t, std::uint64_t>{14, 113}));
    EXPECT_EQ(numbers(3).front(), 14u);
    EXPECT_EQ(numbers(3).size(), log_ring_capacity);
    // And a launch error now evicts the oldest entry: no other error is held.
    ring.push("e", LogSource::launch);
    EXPECT_EQ(ring.oldest_number(), 15u);
}

// The shared body is what joining a snapshot gives, for any ring content.
TEST(LogRingJoined, IsTheSnapshotJoinedWithOneMoreLineFeed) {
    for (const int pushes : {0, 1, 2, 100, 101, 250}) {
        LogRing ring;
        for (int i = 1; i <= pushes; ++i) ring.push(i % 3 == 0 ? "" : "entry " + std::to_string(i));
        std::string expected;
        // An entry holds at least its LF, so expected is empty only before the first one; two
        // pushes give "entry 1\n\nentry 2\n".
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
    // A count of one shows that the ring keeps no owning reference of its own; the temporary is
    // gone after this line, so the held bytes fall back to 100.
    EXPECT_EQ(ring.joined(301).use_count(), 1) << "within the budget it is made";
    EXPECT_EQ(ring.joined_bytes_held(), 100u) << "the body dropped by its caller is no longer counted";
    held.reset();
    EXPECT_EQ(ring.joined_bytes_held(), 0u);
    for (int i = 0; i < 5; ++i) ring.push(line);
    const auto alone = ring.joined(250);
    ASSERT_NE(alone, nullptr) << "nothing held: the whole ring is served whatever its size";
    // Two earlier entries and five new ones make seven, with six separators between them: 706
    // bytes against a budget of 250.
    EXPECT_EQ(alone->size(), 7 * 100u + 6u);
    EXPECT_EQ(ring.joined_bytes_held(), alone->size());
}

TEST(LogRingJoined, ABodyOutlivesItsRing) {
    std::shared_ptr<const std::string> body;
    {
        LogRing ring;
        ring.push("kept");
        // The body is released after the ring is destroyed, so neither its text nor its byte
        // accounting may depend on a living ring.
        body = ring.joined(1024);
    }
    EXPECT_EQ(*body, "kept\n");
}

}  // namespace
