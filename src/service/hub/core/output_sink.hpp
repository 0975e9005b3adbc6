#pragma once

// The core's output and its starts and ends, handed to the system's log
// (platform::CoreLog) on a thread of the sink's own. The system's log may
// block for as long as it is busy; the output reader must not, so it only
// adds to a bounded queue, and what does not fit is dropped and counted.

#include "platform/core_log.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace helper::hub {

class OutputSink {
public:
    // What waits for the log thread at most; one more batch may be in its
    // hands. Starts, ends and the drop count have a few places of their own,
    // so a flood of lines does not drown them.
    static constexpr std::size_t max_lines = 4096;
    static constexpr std::size_t max_bytes = std::size_t{1} << 20;
    static constexpr std::size_t max_events = 64;

    // Starts the log thread; throws std::system_error when none can be made.
    explicit OutputSink(std::unique_ptr<platform::CoreLog> log);
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;
    // Waits for the call to the log under way; what is still queued is lost.
    ~OutputSink();

    // Never waits for the log: false when the line did not fit and was dropped.
    bool line(std::string_view text, std::int64_t unix_ms, std::uint32_t pid, std::uint64_t run);
    bool event(platform::CoreEvent kind, platform::Severity severity, std::string text, std::uint32_t pid,
               std::uint64_t run);
    // Lines dropped since the start.
    std::uint64_t dropped() const;

private:
    struct Entry {
        bool is_event = false;
        platform::CoreEvent kind = platform::CoreEvent::lines_dropped;
        platform::Severity severity = platform::Severity::information;
        std::string text;
        std::int64_t unix_ms = 0;  // a line's when it was read, an event's when it was told
        std::uint32_t pid = 0;
        std::uint64_t run = 0;
    };
    void drain();

    std::unique_ptr<platform::CoreLog> log_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
    std::size_t events_ = 0;
    std::uint64_t unreported_ = 0;  // dropped and not yet told to the log
    std::uint32_t dropped_pid_ = 0;
    std::uint64_t dropped_run_ = 0;
    std::uint64_t dropped_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace helper::hub
