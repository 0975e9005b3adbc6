#pragma once

#include "platform/unique_handle.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace helper::hub {

inline constexpr std::size_t log_ring_capacity = 100;

// Appends `text` and a line feed as the newest entry, evicting the oldest
// when the ring is full.
void push_log_line(std::string text);

// Copies of every entry, oldest first, taken under the ring's lock.
std::vector<std::string> log_snapshot();

// Starts a thread that reads the core's standard error from `read_end` line by
// line into the ring until the pipe ends. Takes ownership of the handle.
void start_output_reader(platform::UniqueHandle read_end);

}  // namespace helper::hub
