#pragma once

#include "service/hub/routes.hpp"

#include <string>
#include <vector>

namespace helper::hub {

// The handlers of the running helper: ping, start, stop, logs, shutdown.
Handlers production_handlers();

// The logs body: the entries (each ending in a line feed) joined with one more
// line feed between them.
std::string join_log_entries(const std::vector<std::string>& entries);

// Starts the thread that ends the helper with status 0 at least 100 ms from now.
void start_exit_thread();

}  // namespace helper::hub
