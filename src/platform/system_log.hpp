#pragma once

// The helper's diagnostic lines, on standard error and in the system's own
// log: the Application event log on Windows, the journal's priorities on Linux.

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace helper::platform {

// One kind per line the helper writes; the value is the event id, which the
// message table compiled into the executable maps to its text. Lines of the
// two kinds a client can cause at will, launch_failed and connection_failed,
// are bounded in number and size (client_report.hpp).
enum class Diagnostic : std::uint16_t {
    listening = 1,           // information
    bind_failed = 2,         // warning: the next port is tried
    worker_thread = 3,       // error
    service_failed = 4,      // error: the service stops
    dispatcher_failed = 5,   // error: started outside the service manager
    launch_failed = 6,       // error: reported only, never on standard error
    connection_failed = 7,   // error: that connection is closed
    recovery_not_set = 8,    // warning: the service goes on without them
    ports_not_reserved = 9,  // warning: the helper serves on, the ports unreserved
};

enum class Severity { error, warning, information };

constexpr Severity severity_of(Diagnostic kind) {
    switch (kind) {
    case Diagnostic::listening: return Severity::information;
    case Diagnostic::bind_failed:
    case Diagnostic::recovery_not_set:
    case Diagnostic::ports_not_reserved: return Severity::warning;
    default: return Severity::error;
    }
}

// The line on standard error (lost when there is none) and its report to the
// system's log. Neither can fail the run.
void write_diagnostic(Diagnostic kind, std::string_view line);

// The report alone, for failures a client is told of and standard error is
// not, or for a line whose report must come before the line itself.
void report_diagnostic(Diagnostic kind, std::string_view line);
// The same for a text that costs a lookup to make (who asked): made only when
// the report goes out, not for every one a client causes.
void report_diagnostic(Diagnostic kind, const std::function<std::string()>& make_line);

// The line on standard error alone.
void write_diagnostic_line(Diagnostic kind, std::string_view line);

// The syslog prefix systemd reads at the start of a line ("<3>" for errors),
// when `journal_stream` (JOURNAL_STREAM's value, "device:inode") names the
// stream the line goes to; otherwise nothing, and the line stays as it is.
inline std::string_view journal_prefix(Severity severity, const char* journal_stream, std::uint64_t device,
                                       std::uint64_t inode) {
    if (journal_stream == nullptr) return {};
    const std::string_view value(journal_stream);
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return {};
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
        return n;
    };
    if (number(value.substr(0, colon)) != device || number(value.substr(colon + 1)) != inode) return {};
    switch (severity) {
    case Severity::error: return "<3>";
    case Severity::warning: return "<4>";
    case Severity::information: return "<6>";
    }
    return {};
}

}  // namespace helper::platform
