#pragma once

// Where an administrator reads the core's output and its starts and ends:
// the journal on Linux; a rotating file and the Application log on Windows. Its calls may block for as long as the
// system's log is busy, so only a thread of its own calls them (hub/core/output_sink.hpp).

#include "platform/system_log.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace helper::platform {

// What an event tells, for a log that files its events by kind (the
// Application log's event ids: the values follow Diagnostic's).
enum class CoreEvent : std::uint16_t {
    started = 10,
    restarted = 11,
    taken_over = 12,
    ended = 13,
    restarting = 14,     // a restart is due after the backoff
    not_restarted = 15,  // the policy gave up, or the file no longer passed
    lines_dropped = 16,
};

class CoreLog {
public:
    virtual ~CoreLog() = default;
    // One line the core wrote, as its own entry.
    // `unix_ms` is when the helper read it.
    virtual void line(std::string_view text, std::int64_t unix_ms, std::uint32_t pid, std::uint64_t run) = 0;
    // A start, an end, a restart or a give-up of the core, or the helper's
    // count of lines it dropped.
    // `unix_ms` is when it happened.
    virtual void event(CoreEvent kind, Severity severity, std::string_view text, std::int64_t unix_ms,
                       std::uint32_t pid, std::uint64_t run) = 0;
};

// nullptr where there is no such log. Linux: the journal, also when its socket
// is not there yet (lines go nowhere until it is).
std::unique_ptr<CoreLog> open_core_log();

}  // namespace helper::platform
