#include "service/hub/core/core_end.hpp"

#include "platform/core_log_file.hpp"

#include <cstdio>
#include <ctime>
#include <utility>

namespace helper::hub {

std::string_view end_cause_name(EndCause cause) {
    switch (cause) {
    case EndCause::none: return "none";
    case EndCause::stop: return "stop";
    case EndCause::replace: return "replace";
    case EndCause::shutdown: return "shutdown";
    }
    return "none";
}

std::string rfc3339_utc_ms(std::chrono::system_clock::time_point t) {
    return platform::rfc3339_ms(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::string exit_code_hex(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

void EndHistory::push(CoreEnd end, std::shared_ptr<const OutputTail> tail) {
    std::lock_guard lock(mutex_);
    ends_.push_back({std::move(end), std::move(tail)});
    if (ends_.size() > kept) ends_.pop_front();
}

std::vector<CoreEnd> EndHistory::snapshot() const {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries.assign(ends_.begin(), ends_.end());
    }
    // Outside the history's lock: a tail's lock is not taken beneath it.
    std::vector<CoreEnd> ends;
    ends.reserve(entries.size());
    for (auto& e : entries) {
        if (e.tail) e.end.last_lines = e.tail->lines();
        ends.push_back(std::move(e.end));
    }
    return ends;
}

void OutputTail::push(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (lines_.size() == CoreEnd::last_lines_kept) {
        // Reuses the oldest line's storage: the reader calls this per line.
        std::string oldest = std::move(lines_.front());
        lines_.pop_front();
        oldest.assign(line);
        lines_.push_back(std::move(oldest));
        return;
    }
    lines_.emplace_back(line);
}

std::vector<std::string> OutputTail::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void OutputTail::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    closed_cv_.notify_all();
}

std::vector<std::string> OutputTail::lines_at_close(std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    closed_cv_.wait_for(lock, wait, [this] { return closed_; });
    return {lines_.begin(), lines_.end()};
}

}  // namespace helper::hub
