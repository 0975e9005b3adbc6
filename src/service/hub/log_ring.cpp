#include "service/hub/log_ring.hpp"

#include <utility>

namespace helper::hub {

LogRing::LogRing() : slots_(log_ring_capacity) {}

void LogRing::push(std::string text) {
    // Formed before locking: a caller that reserved one byte more pays no copy.
    text.push_back('\n');
    std::string evicted;
    {
        std::lock_guard lock(mutex_);
        if (count_ == slots_.size()) {
            evicted = std::exchange(slots_[oldest_], std::move(text));
            oldest_ = (oldest_ + 1) % slots_.size();
        } else {
            slots_[(oldest_ + count_) % slots_.size()] = std::move(text);
            ++count_;
        }
    }
    // `evicted` is freed here, outside the lock.
}

std::vector<std::string> LogRing::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> copy;
    copy.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) copy.push_back(slots_[(oldest_ + i) % slots_.size()]);
    return copy;
}

namespace {
// Never destroyed: detached output readers may still push while the process exits.
LogRing& process_ring() {
    static LogRing* const ring = new LogRing;
    return *ring;
}
}  // namespace

void push_log_line(std::string text) { process_ring().push(std::move(text)); }

std::vector<std::string> log_snapshot() { return process_ring().snapshot(); }

}  // namespace helper::hub
