#pragma once

#include "platform/unique_handle.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace helper::hub {

inline constexpr std::size_t log_ring_capacity = 100;

// The most recent `log_ring_capacity` entries, oldest first, each a pushed text
// and a line feed. Storage for every entry is made once; a push never grows it.
// The process uses one (push_log_line, log_snapshot); tests make their own.
class LogRing {
public:
    LogRing();
    void push(std::string text);
    std::vector<std::string> snapshot() const;

private:
    // Lock order: the core slot lock may be held while this one is taken,
    // never the reverse; nothing else is locked while it is held.
    mutable std::mutex mutex_;
    std::vector<std::string> slots_;
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
};

// Appends `text` and a line feed as the newest entry, evicting the oldest
// when the ring is full.
void push_log_line(std::string text);

// Copies of every entry, oldest first, taken under the ring's lock.
std::vector<std::string> log_snapshot();

// Starts a thread that reads the core's standard error from `read_end` line by
// line into the ring until the pipe ends. Takes ownership of the handle.
void start_output_reader(platform::UniqueHandle read_end);

}  // namespace helper::hub
