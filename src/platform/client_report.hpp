#pragma once

// Reports that a client can cause as often as it likes (a start that fails, a
// connection that breaks) reach the system's log in bounded numbers and
// sizes: otherwise any local user could fill the Application log or the
// journal, or push the administrator's other events out of it.

#include "platform/system_log.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace helper::platform {

// Code points of one such report's text, its count of left-out reports included.
inline constexpr std::size_t client_report_max_chars = 512;
// Reports of one kind that go out whole in an interval; after them, at most
// one per interval, which tells how many were left out. A few let an
// administrator see more than the first of a handful of genuine failures.
inline constexpr unsigned client_report_burst = 3;
inline constexpr std::chrono::steady_clock::duration client_report_interval = std::chrono::minutes(1);

// How many reports of one kind may go out. Its own lock; the clock is
// injected so that tests need not wait.
class ReportLimiter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ReportLimiter(
        Clock clock = [] { return std::chrono::steady_clock::now(); }, unsigned burst = client_report_burst,
        std::chrono::steady_clock::duration interval = client_report_interval);

    struct Verdict {
        bool report = false;
        std::uint64_t left_out = 0;  // before this one, since the last that went out
    };
    // For one report that is about to be made. Within an interval the first
    // `burst` go out; later ones are left out and counted. The first after
    // the interval goes out with that count and starts an interval of its own
    // in which nothing else goes out, so a steady flood makes one report per
    // interval. An interval in which nothing was left out lets the next
    // `burst` go out again.
    Verdict admit();

private:
    Clock clock_;
    unsigned burst_;
    std::chrono::steady_clock::duration interval_;
    std::mutex mutex_;
    bool started_ = false;
    std::chrono::steady_clock::time_point interval_start_;
    unsigned sent_ = 0;
    std::uint64_t left_out_ = 0;
};

// The text of a report that went out: `line` made visible (visible_text.hpp,
// `also` escaped too) and, when `left_out` is not 0, followed by how many were
// left out; its middle cut so that all of it holds client_report_max_chars.
std::string client_report_text(std::string_view line, std::uint64_t left_out, std::string_view also = {});

// What to write for a line of `kind`: for a kind a client can cause, nothing
// when its limiter (one per kind, for the whole process) leaves it out, else
// its client_report_text; any other kind as it is. Both sides of the system
// log write through it.
std::optional<std::string> bounded_diagnostic(Diagnostic kind, std::string_view line, std::string_view also = {});
// The same, `make_line` called only when the line goes out.
std::optional<std::string> bounded_diagnostic(Diagnostic kind, const std::function<std::string()>& make_line,
                                              std::string_view also = {});

}  // namespace helper::platform
