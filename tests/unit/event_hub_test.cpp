#include "service/hub/core/event_hub.hpp"
#include "service/hub/core/sse_event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace helper::hub;

struct Event {
    std::string event, id, data;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.event << " id=" << e.id << " data=" << testing::PrintToString(e.data) << "}";
}

// An EventSource client's parse of a stream: CR, LF and CRLF end lines, a
// blank line dispatches, the id carries over as the last event id.
std::vector<Event> parse(const std::string& stream) {
    std::vector<Event> events;
    std::string event, data, id;
    bool has_data = false;
    std::size_t i = 0;
    while (i < stream.size()) {
        std::size_t end = stream.find_first_of("\r\n", i);
        if (end == std::string::npos) break;  // an unfinished line is not parsed
        const std::string line = stream.substr(i, end - i);
        i = end + ((stream[end] == '\r' && end + 1 < stream.size() && stream[end + 1] == '\n') ? 2 : 1);
        if (line.empty()) {
            if (has_data) events.push_back({event.empty() ? "message" : event, id, data});
            event.clear();
            data.clear();
            has_data = false;
            continue;
        }
        if (line[0] == ':') continue;
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (name == "event") event = value;
        else if (name == "id") id = value;
        else if (name == "data") {
            if (has_data) data += '\n';
            data += value;
            has_data = true;
        }
    }
    return events;
}

TEST(SseEvent, NothingInTheDataEndsTheEventOrAddsAField) {
    struct Case {
        std::string data, parsed;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {" leading blank", " leading blank"},
        {"a\rid: 99\revent: core\rdata: forged\r\rb", "a\nid: 99\nevent: core\ndata: forged\n\nb"},
        {"a\r\n\r\nretry: 1", "a\n\n\n\nretry: 1"},
        {"trailing\r", "trailing\n"},
        {"\n\n", "\n\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_sse_event(out, "log", "7", c.data);
        append_sse_event(out, "log", "8", "next");
        EXPECT_EQ(parse(out), (std::vector<Event>{{"log", "7", c.parsed}, {"log", "8", "next"}}))
            << testing::PrintToString(c.data);
    }
}

// This run's part of every id the fixture's hub issues.
const std::string run = "0123456789abcdef";

std::string id(std::uint64_t entry) { return run + "-" + std::to_string(entry); }

struct Fixture {
    LogRing ring;
    CoreState state;
    EventHub hub{ring, [this] { return state; }, RunId{0x0123456789abcdef}};

    void push(int first, int last) {
        for (int i = first; i <= last; ++i) {
            ring.push("line " + std::to_string(i));
            hub.log_pushed();
        }
    }
};

std::vector<Event> take(ReplyStream& s, std::size_t max_bytes = 1 << 20) {
    std::string out;
    s.next(out, max_bytes);
    return parse(out);
}

std::vector<Event> lines(int first, int last) {
    std::vector<Event> out;
    for (int i = first; i <= last; ++i) out.push_back({"log", id(i), "line " + std::to_string(i)});
    return out;
}

TEST(EventHub, ResumesAfterAnIdOfThisRunAndTellsAGapForAnyOther) {
    struct Case {
        std::optional<std::string> last_event_id;
        std::vector<Event> first;  // what precedes the entries
        int from;
    };
    const Event unknown = {"gap", id(50), std::string(unknown_gap_text)};
    // 150 pushes: the ring holds 51 to 150.
    const std::vector<Case> cases = {
        {std::nullopt, {}, 51},
        {"", {}, 51},  // no id: a client sends none then
        {id(120), {}, 121},
        {id(50), {}, 51},
        {id(49), {{"gap", id(50), "1"}}, 51},
        {id(1), {{"gap", id(50), "49"}}, 51},
        {id(0), {{"gap", id(50), "50"}}, 51},
        {id(150), {}, 151},
        // Never issued by this run: the whole ring after a gap that says so.
        {id(151), {unknown}, 51},
        {"120", {unknown}, 51},  // a number, as an earlier run might have sent
        {"fedcba9876543210-120", {unknown}, 51},
        {"0123456789ABCDEF-120", {unknown}, 51},
        {"123456789abcdef-120", {unknown}, 51},
        {run + "-", {unknown}, 51},
        {run + "-12x", {unknown}, 51},
        {run + "--3", {unknown}, 51},
        {run + "-+3", {unknown}, 51},
        {run + "-120 ", {unknown}, 51},
        {run + "-99999999999999999999999", {unknown}, 51},
        {run + "-" + std::string(8000, '0') + "120", {unknown}, 51},
        {id(120) + std::string(8000, ' '), {unknown}, 51},
    };
    Fixture f;
    f.push(1, 150);
    for (const Case& c : cases) {
        auto w = f.hub.watch(c.last_event_id);
        ASSERT_TRUE(w);
        std::vector<Event> want = c.first;
        for (const Event& e : lines(c.from, 150)) want.push_back(e);
        EXPECT_EQ(take(*w), want) << c.last_event_id.value_or("(none)").substr(0, 40);
    }
}

// The gap's id is one of this run's even while the ring is empty: a client
// that reconnects with it goes on without a repeat.
TEST(EventHub, TheGapForAnUnknownIdGivesAnIdToResumeAfterEvenOnAnEmptyRing) {
    Fixture f;
    auto w = f.hub.watch("fedcba9876543210-3");
    EXPECT_EQ(take(*w), (std::vector<Event>{{"gap", id(0), std::string(unknown_gap_text)}}));
    f.push(1, 2);
    auto resumed = f.hub.watch(id(0));
    EXPECT_EQ(take(*resumed), lines(1, 2));
    EXPECT_EQ(take(*w), lines(1, 2));
    std::string out;
    f.hub.watch("x")->next(out, 1 << 20);
    EXPECT_EQ(out.substr(0, out.find("\n\n") + 2),
              "event: gap\nid: " + id(0) + "\ndata: " + std::string(unknown_gap_text) + "\n\n");
}

TEST(EventHub, AWatcherBehindByMoreThanTheRingIsToldHowManyItLostAndGoesOn) {
    Fixture f;
    f.push(1, 10);
    auto w = f.hub.watch(std::nullopt);
    EXPECT_EQ(take(*w), lines(1, 10));
    f.push(11, 260);
    std::vector<Event> want = {{"gap", id(160), "150"}};
    for (const Event& e : lines(161, 260)) want.push_back(e);
    EXPECT_EQ(take(*w), want);
    // It slows down while it loses entries, and only then.
    EXPECT_EQ(w->pause(), std::chrono::steady_clock::duration(helper::hub::lagging_watcher_pause));
    f.push(261, 261);
    EXPECT_EQ(take(*w), lines(261, 261));
    EXPECT_EQ(w->pause(), std::chrono::steady_clock::duration::zero());
}

// A launch error that goes from between two entries the watcher has not read
// is a lost entry like any other: told as a gap, with an id to resume after.
TEST(EventHub, ALaunchErrorEvictedFromAmongTheEntriesIsToldAsAGap) {
    Fixture f;
    auto w = f.hub.watch(std::nullopt);
    f.push(1, 1);
    f.ring.push("error 2", LogSource::launch);
    f.push(3, 3);
    for (int i = 4; i <= 3 + static_cast<int>(log_ring_launch_share); ++i)
        f.ring.push("error " + std::to_string(i), LogSource::launch);
    std::vector<Event> want = lines(1, 1);
    want.push_back({"gap", id(2), "1"});
    want.push_back(lines(3, 3).front());
    for (int i = 4; i <= 13; ++i) want.push_back({"log", id(i), "error " + std::to_string(i)});
    EXPECT_EQ(take(*w), want);
    EXPECT_EQ(take(*f.hub.watch(id(1))), std::vector<Event>(want.begin() + 1, want.end()))
        << "resumed after the entry before the hole";
    EXPECT_EQ(take(*f.hub.watch(id(2))), std::vector<Event>(want.begin() + 2, want.end()))
        << "resumed after the gap's id: nothing lost, nothing repeated";
}

TEST(EventHub, APartHoldsAboutTheBytesAskedForAndAtLeastOneEntry) {
    Fixture f;
    f.push(1, 20);
    auto w = f.hub.watch(std::nullopt);
    std::vector<Event> seen;
    for (int parts = 0; parts < 20; ++parts) {
        const auto part = take(*w, 1);
        ASSERT_EQ(part.size(), 1u);
        seen.push_back(part.front());
    }
    EXPECT_EQ(seen, lines(1, 20));
    EXPECT_TRUE(take(*w).empty());
}

CoreState core(CoreState::Phase phase, std::uint32_t pid, std::optional<std::uint32_t> exit_code) {
    CoreState state;
    state.phase = phase;
    state.pid = pid;
    state.exit_code = exit_code;
    return state;
}

TEST(EventHub, CoreChangesComeBetweenTheEntriesAroundThem) {
    Fixture f;
    auto w = f.hub.watch(std::nullopt);
    f.push(1, 1);
    f.state = core(CoreState::Phase::running, 42, std::nullopt);
    f.hub.core_changed();
    f.hub.core_changed();  // no change: no event
    f.push(2, 2);
    f.state = core(CoreState::Phase::exited, 42, 3);
    f.hub.core_changed();
    f.state = {};
    f.hub.core_changed();
    // A core that ended before its launch was told is told launched first.
    f.state = core(CoreState::Phase::exited, 43, std::nullopt);
    f.hub.core_changed();
    EXPECT_EQ(take(*w), (std::vector<Event>{
                            {"log", id(1), "line 1"},
                            {"core", id(1), R"({"state":"running","pid":42})"},
                            {"log", id(2), "line 2"},
                            {"core", id(2), R"({"state":"exited","pid":42,"exit_code":3})"},
                            {"core", id(2), R"({"state":"none"})"},
                            {"core", id(2), R"({"state":"running","pid":43})"},
                            {"core", id(2), R"({"state":"exited","pid":43})"},
                        }));
    // A watcher that comes later hears the current state first, then the ring.
    auto late = f.hub.watch(id(1));
    EXPECT_EQ(take(*late),
              (std::vector<Event>{{"core", "", R"({"state":"exited","pid":43})"}, {"log", id(2), "line 2"}}));
}

TEST(EventHub, WatchersBeyondTheLimitAreRefusedUntilOneEnds) {
    Fixture f;
    std::vector<std::shared_ptr<ReplyStream>> open;
    for (std::size_t i = 0; i < max_watchers; ++i) {
        open.push_back(f.hub.watch(std::nullopt));
        ASSERT_TRUE(open.back());
    }
    EXPECT_FALSE(f.hub.watch(std::nullopt));
    open.pop_back();
    EXPECT_TRUE(f.hub.watch(std::nullopt));
    EXPECT_EQ(f.hub.watchers(), max_watchers - 1);
}

TEST(EventHub, APushWakesAWatcherOnceUntilItReads) {
    Fixture f;
    auto w = f.hub.watch(std::nullopt);
    int wakes = 0;
    w->on_ready([&] { ++wakes; });
    f.push(1, 5);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(take(*w), lines(1, 5));
    f.push(6, 6);
    EXPECT_EQ(wakes, 2);
    w->on_ready({});
    f.push(7, 7);
    EXPECT_EQ(wakes, 2);
}

TEST(EventHub, EndingSendsOneFinalEventToEveryWatcherAndToLaterOnes) {
    Fixture f;
    f.push(1, 3);
    auto w = f.hub.watch(std::nullopt);
    int wakes = 0;
    w->on_ready([&] { ++wakes; });
    f.hub.end_all();
    EXPECT_EQ(wakes, 1);
    const std::vector<Event> final_event = {{"end", "", std::string(stream_end_text)}};
    std::string out;
    EXPECT_FALSE(w->next(out, 1 << 20));
    EXPECT_EQ(parse(out), final_event);
    out.clear();
    EXPECT_FALSE(w->next(out, 1 << 20));
    EXPECT_EQ(out, "");
    auto late = f.hub.watch(std::nullopt);
    out.clear();
    EXPECT_FALSE(late->next(out, 1 << 20));
    EXPECT_EQ(parse(out), final_event);
}

}  // namespace
