#pragma once

// Where an administrator reads the core's output and its starts and ends:
// the journal on Linux. Its calls may block for as long as the system's log
// is busy, so only a thread of its own calls them (hub/core/output_sink.hpp).

#include "platform/system_log.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace helper::platform {

class CoreLog {
public:
    virtual ~CoreLog() = default;
    // One line the core wrote, as its own entry.
    virtual void line(std::string_view text, std::uint32_t pid, std::uint64_t run) = 0;
    // A start, an end, a restart or a give-up of the core, or the helper's
    // count of lines it dropped.
    virtual void event(Severity severity, std::string_view text, std::uint32_t pid, std::uint64_t run) = 0;
};

// nullptr where there is no such log. Linux: the journal, also when its socket
// is not there yet (lines go nowhere until it is).
std::unique_ptr<CoreLog> open_core_log();

}  // namespace helper::platform
