#include "platform/win32/event_log.hpp"
#include "platform/system_log.hpp"

#include "platform/client_report.hpp"
#include "platform/stderr_line.hpp"

#include <windows.h>

#include <string>

#include "event_messages.h"

namespace helper::platform {
namespace {

constexpr wchar_t event_source[] = L"mirondelHelperService";

// The ids the message compiler gave each text carry the severity in their top
// bits; Event Viewer shows the low 16, which are the kind's value.
constexpr DWORD event_id(Diagnostic kind) {
    switch (kind) {
    case Diagnostic::listening: return HELPER_EVENT_LISTENING;
    case Diagnostic::bind_failed: return HELPER_EVENT_BIND_FAILED;
    case Diagnostic::worker_thread: return HELPER_EVENT_WORKER_THREAD;
    case Diagnostic::service_failed: return HELPER_EVENT_SERVICE_FAILED;
    case Diagnostic::dispatcher_failed: return HELPER_EVENT_DISPATCHER_FAILED;
    case Diagnostic::launch_failed: return HELPER_EVENT_LAUNCH_FAILED;
    case Diagnostic::connection_failed: return HELPER_EVENT_CONNECTION_FAILED;
    case Diagnostic::recovery_not_set: return HELPER_EVENT_RECOVERY_NOT_SET;
    case Diagnostic::ports_not_reserved: return HELPER_EVENT_PORTS_NOT_RESERVED;
    }
    return 0;
}

static_assert((event_id(Diagnostic::listening) & 0xFFFF) == static_cast<DWORD>(Diagnostic::listening));
static_assert((event_id(Diagnostic::bind_failed) & 0xFFFF) == static_cast<DWORD>(Diagnostic::bind_failed));
static_assert((event_id(Diagnostic::worker_thread) & 0xFFFF) == static_cast<DWORD>(Diagnostic::worker_thread));
static_assert((event_id(Diagnostic::service_failed) & 0xFFFF) == static_cast<DWORD>(Diagnostic::service_failed));
static_assert((event_id(Diagnostic::dispatcher_failed) & 0xFFFF) == static_cast<DWORD>(Diagnostic::dispatcher_failed));
static_assert((event_id(Diagnostic::launch_failed) & 0xFFFF) == static_cast<DWORD>(Diagnostic::launch_failed));
static_assert((event_id(Diagnostic::connection_failed) & 0xFFFF) == static_cast<DWORD>(Diagnostic::connection_failed));
static_assert((event_id(Diagnostic::recovery_not_set) & 0xFFFF) == static_cast<DWORD>(Diagnostic::recovery_not_set));
static_assert((event_id(Diagnostic::ports_not_reserved) & 0xFFFF) ==
              static_cast<DWORD>(Diagnostic::ports_not_reserved));

WORD event_type(Severity severity) {
    switch (severity) {
    case Severity::error: return EVENTLOG_ERROR_TYPE;
    case Severity::warning: return EVENTLOG_WARNING_TYPE;
    case Severity::information: return EVENTLOG_INFORMATION_TYPE;
    }
    return EVENTLOG_ERROR_TYPE;
}

// Opened once and kept for the life of the process; null when the log cannot
// be reached, and the reports are then dropped.
HANDLE event_source_handle() {
    static const HANDLE handle = ::RegisterEventSourceW(nullptr, event_source);
    return handle;
}

// A reader of the log (Event Viewer, EventLogEntry.Message) replaces %%N in an
// insertion string with a parameter message, which would let a client make
// an event say what it likes; FormatMessage itself shows the string as it
// is, so "%%" would show too. A client's % is therefore written as \x25.
constexpr std::string_view escaped_in_events = "%";

void report_event_text(DWORD id, Severity severity, const std::string& line) {
    const HANDLE source = event_source_handle();
    if (source == nullptr) return;
    // Without MB_ERR_INVALID_CHARS: a line that is not UTF-8 is still
    // reported, its bad bytes as U+FFFD.
    std::wstring text;
    if (const int n = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
        n > 0) {
        text.resize(static_cast<std::size_t>(n));
        ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), n);
    }
    const wchar_t* strings[] = {text.c_str()};
    ::ReportEventW(source, event_type(severity), 0, id, nullptr, 1, 0, strings, nullptr);
}

void report_event(Diagnostic kind, const std::string& line) {
    report_event_text(event_id(kind), severity_of(kind), line);
}

}  // namespace

void win32::report_event(DWORD event_id, Severity severity, std::string_view text, std::uint64_t left_out) {
    report_event_text(event_id, severity, client_report_text(text, left_out, escaped_in_events));
}

void report_diagnostic(Diagnostic kind, std::string_view line) {
    if (const auto text = bounded_diagnostic(kind, line, escaped_in_events)) report_event(kind, *text);
}

void report_diagnostic(Diagnostic kind, const std::function<std::string()>& make_line) {
    if (const auto text = bounded_diagnostic(kind, make_line, escaped_in_events)) report_event(kind, *text);
}

void write_diagnostic_line(Diagnostic kind, std::string_view line) {
    if (const auto text = bounded_diagnostic(kind, line, escaped_in_events)) write_stderr_line(*text);
}

void write_diagnostic(Diagnostic kind, std::string_view line) {
    // One verdict for both: the line and its event go out together or not at all.
    const auto text = bounded_diagnostic(kind, line, escaped_in_events);
    if (!text) return;
    write_stderr_line(*text);
    report_event(kind, *text);
}

}  // namespace helper::platform
