#include "service/hub/core/output_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using helper::hub::OutputSink;
using helper::platform::CoreEvent;

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
using helper::platform::Severity;

struct Written {
    bool is_event = false;
    CoreEvent kind = CoreEvent::lines_dropped;
    std::int64_t unix_ms = 0;
    Severity severity = Severity::information;
    std::string text;
    std::uint32_t pid = 0;
    std::uint64_t run = 0;
};

// A system's log that holds its first call until the test opens it, as a
// busy journal holds sd_journal_sendv.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    std::vector<Written> written;

    void wait_entered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::vector<Written> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return written.size() >= count; });
        return written;
    }
};

class GatedLog final : public helper::platform::CoreLog {
public:
    explicit GatedLog(Gate& gate) : gate_(gate) {}
    void line(std::string_view text, std::int64_t unix_ms, std::uint32_t pid, std::uint64_t run) override {
        record({false, CoreEvent::lines_dropped, unix_ms, Severity::information, std::string(text), pid, run});
    }
    void event(CoreEvent kind, Severity severity, std::string_view text, std::int64_t unix_ms, std::uint32_t pid,
               std::uint64_t run) override {
        record({true, kind, unix_ms, severity, std::string(text), pid, run});
    }

private:
    void record(Written w) {
        std::unique_lock lock(gate_.mutex);
        gate_.entered = true;
        gate_.changed.notify_all();
        gate_.changed.wait(lock, [&] { return gate_.open; });
        gate_.written.push_back(std::move(w));
        gate_.changed.notify_all();
    }
    Gate& gate_;
};

TEST(OutputSink, StalledLogDropsWhatDoesNotFitAndTellsTheCountOnceCaughtUp) {
    Gate gate;
    OutputSink sink(std::make_unique<GatedLog>(gate));
    ASSERT_TRUE(sink.line("first", 1000, 7, 1));
    gate.wait_entered();  // the log thread is held inside the log with "first"

    for (std::size_t i = 0; i < OutputSink::max_lines; ++i)
        ASSERT_TRUE(sink.line("l" + std::to_string(i), 1000 + static_cast<std::int64_t>(i), 7, 1)) << i;
    constexpr int over = 25;
    for (int i = 0; i < over; ++i) EXPECT_FALSE(sink.line("lost", 1000, 8, 2));
    EXPECT_EQ(sink.dropped(), static_cast<std::uint64_t>(over));
    // Starts and ends have places of their own: a flood does not drown them.
    const std::int64_t told_at = now_ms();
    EXPECT_TRUE(sink.event(CoreEvent::ended, Severity::error, "core ended", 8, 2));

    gate.release();
    const auto written = gate.wait_for(OutputSink::max_lines + 3);
    ASSERT_EQ(written.size(), OutputSink::max_lines + 3);
    EXPECT_EQ(written[0].text, "first");
    for (std::size_t i = 0; i < OutputSink::max_lines; ++i) {
        ASSERT_EQ(written[i + 1].text, "l" + std::to_string(i));
        EXPECT_FALSE(written[i + 1].is_event);
        EXPECT_EQ(written[i + 1].pid, 7U);
        EXPECT_EQ(written[i + 1].run, 1U);
        // The time each line was read, not when the log got to it.
        EXPECT_EQ(written[i + 1].unix_ms, 1000 + static_cast<std::int64_t>(i));
    }
    const Written& ended = written[OutputSink::max_lines + 1];
    EXPECT_TRUE(ended.is_event);
    EXPECT_EQ(ended.kind, CoreEvent::ended);
    EXPECT_GE(ended.unix_ms, told_at) << "stamped when told";
    EXPECT_EQ(ended.severity, Severity::error);
    EXPECT_EQ(ended.text, "core ended");
    const Written& told = written[OutputSink::max_lines + 2];
    EXPECT_TRUE(told.is_event);
    EXPECT_EQ(told.kind, CoreEvent::lines_dropped);
    EXPECT_EQ(told.severity, Severity::warning);
    EXPECT_EQ(told.text, "helper: 25 lines of the core's output dropped: the log was busy");
    EXPECT_EQ(told.pid, 8U);
    EXPECT_EQ(told.run, 2U);

    // Told once: what comes after is written as it is, with no second count.
    ASSERT_TRUE(sink.line("after", 1000, 8, 2));
    const auto later = gate.wait_for(OutputSink::max_lines + 4);
    ASSERT_EQ(later.size(), OutputSink::max_lines + 4);
    EXPECT_EQ(later.back().text, "after");
}

TEST(OutputSink, BytesAreBoundedAsWellAsLines) {
    Gate gate;
    OutputSink sink(std::make_unique<GatedLog>(gate));
    ASSERT_TRUE(sink.line("first", 1000, 1, 1));
    gate.wait_entered();
    const std::string big(64 * 1024, 'x');
    const std::size_t fit = OutputSink::max_bytes / big.size();
    for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(sink.line(big, 1000, 1, 1)) << i;
    EXPECT_FALSE(sink.line(big, 1000, 1, 1));
    // Full in bytes with lines to spare: a short line is dropped too.
    EXPECT_FALSE(sink.line("y", 1000, 1, 1));
    EXPECT_EQ(sink.dropped(), 2U);
    gate.release();
    const auto written = gate.wait_for(fit + 2);
    EXPECT_EQ(written.back().text, "helper: 2 lines of the core's output dropped: the log was busy");
}

TEST(OutputSink, EndsWhileTheLogIsIdle) {
    Gate gate;
    gate.open = true;
    {
        OutputSink sink(std::make_unique<GatedLog>(gate));
        ASSERT_TRUE(sink.line("one", 1000, 1, 1));
        gate.wait_for(1);
    }
    EXPECT_EQ(gate.written.size(), 1U);
}

}  // namespace
