#pragma once

#include "service/hub/routes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace helper::hub {

// The handlers of the running helper: ping, start, stop, logs, shutdown.
Handlers production_handlers();

// The logs body: the entries (each ending in a line feed) joined with one more
// line feed between them.
std::string join_log_entries(const std::vector<std::string>& entries);

// The `logs` answer (503, Retry-After) while unfinished replies hold the whole
// log body budget.
inline constexpr std::string_view logs_busy_text =
    "Service unavailable: too many log replies are still being sent; retry later";
inline constexpr unsigned logs_retry_after_seconds = 5;

// Starts the thread that ends the helper with status 0 at least 100 ms from now.
void start_exit_thread();

}  // namespace helper::hub
