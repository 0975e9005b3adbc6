#pragma once

#include "service/hub/api/routes.hpp"
#include "service/hub/core/core_slot.hpp"
#include "service/hub/core/event_hub.hpp"
#include "service/hub/core/supervisor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helper::hub {

// The routes of the running helper with their handlers, in the order they are
// tried: ping, start, stop, logs, shutdown, events, status. `supervisor`
// outlives them.
std::vector<RouteRow> production_routes(Supervisor& supervisor);

// The ping answer's header fields for the core's state: `core-state` (none,
// running, exited, restarting or failed), `core-pid` while a core is
// recorded, `core-exit-code` once it has ended (POSIX: 128 + signal for a
// killed one) and `core-signal` when a signal ended it.
std::vector<std::pair<std::string, std::string>> core_state_headers(const CoreState& state);

// The logs body: the entries (each ending in a line feed) joined with one more
// line feed between them.
std::string join_log_entries(const std::vector<std::string>& entries);

// The `logs` answer (503, Retry-After) while unfinished replies hold the whole
// log body budget.
inline constexpr std::string_view logs_busy_text =
    "Service unavailable: too many log replies are still being sent; retry later";
inline constexpr unsigned logs_retry_after_seconds = 5;

// The event format a request target asks for: `format=json` in its query, or
// none for the text. Any other value of a `format` parameter is refused (400,
// event_format_refusal) rather than answered in a format the client did not
// ask for; other parameters are not looked at.
std::optional<LogFormat> event_format(std::string_view target);
inline constexpr std::string_view event_format_refusal = "Bad request: the only event format is format=json";

}  // namespace helper::hub
