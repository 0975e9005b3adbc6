#include "platform/core_log_file.hpp"

#include "platform/visible_text.hpp"

#include <chrono>
#include <cstdio>

namespace helper::platform {

std::string rotated_name(std::string_view base, unsigned index) {
    std::string name(base);
    if (index != 0) name += "." + std::to_string(index);
    return name;
}

std::string rfc3339_ms(std::int64_t unix_ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> ms{milliseconds(unix_ms)};
    const auto days = floor<std::chrono::days>(ms);
    const year_month_day date(days);
    const hh_mm_ss time(ms - days);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string core_log_line(std::int64_t unix_ms, std::uint64_t run, std::uint32_t pid, std::string_view text,
                          bool from_helper) {
    std::string line = rfc3339_ms(unix_ms);
    line += " run=" + std::to_string(run) + " pid=" + std::to_string(pid) + (from_helper ? " [helper] " : " ");
    line += visible_text(text);
    line += '\n';
    return line;
}

LogRotation::LogRotation(std::uint64_t cap, unsigned older, std::uint64_t current, bool open)
    : cap_(cap), older_(older), size_(open ? current : 0), open_(open) {}

bool LogRotation::append(std::string_view line, Files& files) {
    if (line.size() > cap_) line = line.substr(0, cap_);
    if (open_ && size_ + line.size() > cap_ && size_ != 0) {
        // Oldest first, so that each name is free when the next one moves up.
        for (unsigned i = older_; i > 0; --i) files.shift(i - 1, i);
        open_ = false;
    }
    if (!open_) {
        if (!files.start_new()) return false;
        open_ = true;
        size_ = 0;
    }
    const bool whole = files.write(line);
    // A part written still counts against the cap.
    size_ += line.size();
    return whole;
}

}  // namespace helper::platform
