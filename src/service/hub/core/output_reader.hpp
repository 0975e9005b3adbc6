#pragma once

#include "platform/unique_handle.hpp"

namespace helper::hub {

// Starts a thread that reads the core's standard error from `read_end` line by
// line into the log ring until the pipe ends. Takes ownership of the handle.
void start_output_reader(platform::UniqueHandle read_end);

}  // namespace helper::hub
