#include "platform/client_report.hpp"

#include "platform/visible_text.hpp"

#include <utility>

namespace helper::platform {

ReportLimiter::ReportLimiter(Clock clock, unsigned burst, std::chrono::steady_clock::duration interval)
    : clock_(std::move(clock)), burst_(burst), interval_(interval) {}

ReportLimiter::Verdict ReportLimiter::admit() {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (!started_ || now - interval_start_ >= interval_) {
        started_ = true;
        interval_start_ = now;
        if (left_out_ != 0) {
            // The flood may go on: this one alone goes out until the next interval.
            sent_ = burst_;
            return {true, std::exchange(left_out_, 0)};
        }
        sent_ = 0;
    }
    if (sent_ < burst_) {
        ++sent_;
        return {true, 0};
    }
    ++left_out_;
    return {false, 0};
}

std::string client_report_text(std::string_view line, std::uint64_t left_out, std::string_view also) {
    std::string count;
    if (left_out != 0)
        count = " (" + std::to_string(left_out) + (left_out == 1 ? " report" : " reports") +
                " of this kind left out since the last one)";
    std::string text = cut_middle(visible_text(line, also), client_report_max_chars - count.size());
    return text + count;
}

std::optional<std::string> bounded_diagnostic(Diagnostic kind, std::string_view line, std::string_view also) {
    return bounded_diagnostic(
        kind, [line] { return std::string(line); }, also);
}

std::optional<std::string> bounded_diagnostic(Diagnostic kind, const std::function<std::string()>& make_line,
                                              std::string_view also) {
    static ReportLimiter launch_failed;
    static ReportLimiter connection_failed;
    ReportLimiter* limiter = nullptr;
    switch (kind) {
    case Diagnostic::launch_failed: limiter = &launch_failed; break;
    case Diagnostic::connection_failed: limiter = &connection_failed; break;
    default: return make_line();
    }
    const auto verdict = limiter->admit();
    if (!verdict.report) return std::nullopt;
    return client_report_text(make_line(), verdict.left_out, also);
}

}  // namespace helper::platform
