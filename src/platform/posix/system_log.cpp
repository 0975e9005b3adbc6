#include "platform/system_log.hpp"

#include "platform/client_report.hpp"
#include "platform/stderr_line.hpp"

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace helper::platform {
namespace {

struct StderrIdentity {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Standard error stays the stream the process was given: looked up once.
const StderrIdentity& stderr_identity() {
    static const StderrIdentity identity = [] {
        struct stat st {};
        if (::fstat(2, &st) != 0) return StderrIdentity{};
        return StderrIdentity{true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }();
    return identity;
}

// Under systemd standard error is the journal.
void write_bounded_line(Diagnostic kind, const std::optional<std::string>& line) {
    if (!line) return;
    const auto& id = stderr_identity();
    // systemd sets JOURNAL_STREAM for a unit whose standard error is the
    // journal; a child that inherited the variable but not the stream gets
    // its lines unchanged.
    const auto prefix = id.known ? journal_prefix(severity_of(kind), std::getenv("JOURNAL_STREAM"), id.device, id.inode)
                                 : std::string_view{};
    if (prefix.empty()) return write_stderr_line(*line);
    std::string prefixed(prefix);
    prefixed += *line;
    write_stderr_line(prefixed);
}

}  // namespace

void write_diagnostic(Diagnostic kind, std::string_view line) { write_diagnostic_line(kind, line); }

void write_diagnostic_line(Diagnostic kind, std::string_view line) {
    write_bounded_line(kind, bounded_diagnostic(kind, line));
}

// The journal holds what reaches standard error. A failed launch is reported
// only, so its line goes there, bounded as every line a client can cause;
// the other reports come with a line of their own.
void report_diagnostic(Diagnostic kind, std::string_view line) {
    if (kind == Diagnostic::launch_failed) write_diagnostic_line(kind, line);
}

void report_diagnostic(Diagnostic kind, const std::function<std::string()>& make_line) {
    if (kind == Diagnostic::launch_failed) write_bounded_line(kind, bounded_diagnostic(kind, make_line));
}

}  // namespace helper::platform
