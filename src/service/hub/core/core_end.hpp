#pragma once

// The story of every end of a core: how and when it ended, whether the helper
// asked for it, and what it wrote last. A bounded history that the status
// document reads.

#include "platform/process.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper::hub {

// Who ended a core: nobody (it ended by itself), a stop, a start that
// replaced it (a restart included), or the helper's own end.
enum class EndCause { none, stop, replace, shutdown };

std::string_view end_cause_name(EndCause cause);

struct CoreEnd {
    // Lines of the core's standard error kept with each end.
    static constexpr std::size_t last_lines_kept = 5;

    std::uint64_t run = 0;  // CoreLaunch::run
    std::uint32_t pid = 0;
    // nullopt when the system could not tell.
    std::optional<platform::ExitStatus> status;
    EndCause asked = EndCause::none;
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point ended;
    std::vector<std::string> last_lines;  // oldest first, without line feeds

    std::chrono::milliseconds run_time() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(ended - started);
    }
    // A run the helper did not ask to end that ended with a non-zero code or a signal.
    bool failed() const { return !status || status->code != 0 || status->signal.has_value(); }
};

// "2027-01-01T10:45:00.123Z": RFC 3339, UTC, milliseconds.
std::string rfc3339_utc_ms(std::chrono::system_clock::time_point t);

// An exit code as Windows tools show an NTSTATUS: "0xC0000005".
std::string exit_code_hex(std::uint32_t code);

class OutputTail;

// The last ends, oldest first, at most `kept`.
class EndHistory {
public:
    static constexpr std::size_t kept = 10;

    // `tail`, when given, supplies the end's last lines at each snapshot: the
    // core's last writes may still be in its pipe when its end is recorded.
    void push(CoreEnd end, std::shared_ptr<const OutputTail> tail = nullptr);
    std::vector<CoreEnd> snapshot() const;

private:
    struct Entry {
        CoreEnd end;
        std::shared_ptr<const OutputTail> tail;
    };
    mutable std::mutex mutex_;
    std::deque<Entry> ends_;
};

// The newest lines one core's standard error carried, kept by its output
// reader for the story of its end: until the pipe closes, which a child of
// the core that holds it may delay and add its own lines to.
class OutputTail {
public:
    // How long an end's story waits for the pipe to close. A core's exit
    // closes it at once; only a child that holds it keeps it open, and the
    // story then goes out with the lines read so far. Shorter than the
    // shortest restart delay, so a run's end is told before the next run's start.
    static constexpr std::chrono::milliseconds close_wait{500};

    void push(std::string_view line);
    std::vector<std::string> lines() const;
    // By the reader once the pipe has ended, or by whoever finds no pipe to read.
    void close();
    // The lines once the pipe has closed, or after `wait`.
    std::vector<std::string> lines_at_close(std::chrono::milliseconds wait = close_wait) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable closed_cv_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

}  // namespace helper::hub
