#pragma once

// The file form of the core's log, where the system has no journal: one
// line per entry with its time, run and pid, in a file that is started
// anew past a size bound, the older ones kept under numbered names.

#include <cstdint>
#include <string>
#include <string_view>

namespace helper::platform {

// The current file and how many older ones stay beside it (`core.log`,
// `core.log.1` ... `core.log.4`): 40 MiB at most on disk.
inline constexpr std::uint64_t core_log_file_bytes = std::uint64_t{8} << 20;
inline constexpr unsigned core_log_older_files = 4;

// `base` for index 0, `base.N` for the N-th older file.
std::string rotated_name(std::string_view base, unsigned index);

// `2027-01-01T13:50:29.123Z run=3 pid=1234 text` and a line feed, with the
// text made visible (visible_text.hpp), so that one entry stays one line of
// UTF-8 whatever the core wrote. The helper's own entries (starts, ends,
// dropped lines) carry `[helper]` before their text.
std::string core_log_line(std::int64_t unix_ms, std::uint64_t run, std::uint32_t pid, std::string_view text,
                          bool from_helper = false);

// RFC 3339 in UTC with milliseconds.
std::string rfc3339_ms(std::int64_t unix_ms);

// When to start a new file, apart from how the files are named and opened.
class LogRotation {
public:
    class Files {
    public:
        virtual ~Files() = default;
        // The file of index `from` takes the name of index `to`, replacing
        // what had it; false when there was no such file or it failed.
        virtual bool shift(unsigned from, unsigned to) = 0;
        // A new current file (index 0), empty; false when it cannot be made.
        virtual bool start_new() = 0;
        // Appends to the current file; false when not all of it was written.
        virtual bool write(std::string_view data) = 0;
    };

    // `current` is the size of the current file when there is one open;
    // without one, the first append starts one.
    LogRotation(std::uint64_t cap, unsigned older, std::uint64_t current, bool open);

    // One whole line: in the current file while it stays within the cap,
    // otherwise in a new one after the older names moved up by one. A line
    // longer than the cap is cut to it. False when the line was not written.
    bool append(std::string_view line, Files& files);

    std::uint64_t size() const { return size_; }

private:
    std::uint64_t cap_;
    unsigned older_;
    std::uint64_t size_;
    bool open_;
};

}  // namespace helper::platform
