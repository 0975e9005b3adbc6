#pragma once

// The Application log as the core's log uses it: event ids of its own beside
// the Diagnostic ones, under the same event source.

#include "platform/system_log.hpp"

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace helper::platform::win32 {

// `text` bounded, made visible and with '%' escaped as a client's report is,
// and followed by how many of the kind were left out (`left_out`) before it.
void report_event(DWORD event_id, Severity severity, std::string_view text, std::uint64_t left_out = 0);

}  // namespace helper::platform::win32
