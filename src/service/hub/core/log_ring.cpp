#include "service/hub/core/log_ring.hpp"

#include <utility>

namespace helper::hub {

LogRing::LogRing() : slots_(log_ring_capacity) {}

std::shared_ptr<const std::string> LogRing::remove_oldest_launch_entry() {
    std::size_t i = 0;
    while (at(i).source != LogSource::launch) ++i;
    auto removed = std::move(at(i).entry.text);
    // The newer ones move up one slot, so the slots stay in push order with
    // none empty between; at most a ring's length of moves, and only on a launch.
    for (; i + 1 < count_; ++i) at(i) = std::move(at(i + 1));
    --count_;
    --launch_count_;
    return removed;
}

void LogRing::push(std::string text, LogSource source, EntryOrigin origin) {
    // Formed before locking: a caller that reserved one byte more pays no copy.
    text.push_back('\n');
    auto entry = std::make_shared<const std::string>(std::move(text));
    std::shared_ptr<const std::string> evicted;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        if (source == LogSource::launch && launch_count_ == log_ring_launch_share) {
            evicted = remove_oldest_launch_entry();
        } else if (count_ == slots_.size()) {
            if (at(0).source == LogSource::launch) --launch_count_;
            evicted = std::move(at(0).entry.text);
            oldest_ = (oldest_ + 1) % slots_.size();
            --count_;
        }
        at(count_) = {{generation_, std::move(entry), origin}, source};
        ++count_;
        if (source == LogSource::launch) ++launch_count_;
    }
    // `evicted` is freed here, outside the lock.
}

std::vector<std::string> LogRing::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> copy;
    copy.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) copy.push_back(*at(i).entry.text);
    return copy;
}

LogRing::Numbered LogRing::entries_after(std::uint64_t after, std::size_t max_bytes) const {
    std::lock_guard lock(mutex_);
    // Numbers grow from the oldest slot on: the first after `after` is found by halving.
    std::size_t i = 0;
    for (std::size_t end = count_; i < end;) {
        const std::size_t mid = i + (end - i) / 2;
        if (at(mid).entry.number <= after) i = mid + 1;
        else end = mid;
    }
    Numbered out;
    out.first = i < count_ ? at(i).entry.number : generation_ + 1;
    std::size_t bytes = 0;
    for (; i < count_ && (out.entries.empty() || bytes < max_bytes); ++i) {
        bytes += at(i).entry.text->size();
        out.entries.push_back(at(i).entry);
    }
    return out;
}

std::uint64_t LogRing::newest_number() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::uint64_t LogRing::oldest_number() const {
    std::lock_guard lock(mutex_);
    return count_ == 0 ? generation_ + 1 : at(0).entry.number;
}

LogRing::Span LogRing::span() const {
    std::lock_guard lock(mutex_);
    return {count_ == 0 ? generation_ + 1 : at(0).entry.number, generation_};
}

std::shared_ptr<const std::string> LogRing::joined(std::size_t budget) {
    std::lock_guard lock(mutex_);
    if (auto shared = last_.lock(); shared && last_generation_ == generation_) return shared;
    std::size_t size = count_ == 0 ? 0 : count_ - 1;
    for (std::size_t i = 0; i < count_; ++i) size += at(i).entry.text->size();
    const std::size_t held = held_->load();
    if (held != 0 && held + size > budget) return nullptr;
    // Joined under the lock, straight from the slots: a copy of the entries
    // first would hold the content twice.
    auto body = std::make_unique<std::string>();
    body->reserve(size);
    for (std::size_t i = 0; i < count_; ++i) {
        if (i > 0) body->push_back('\n');
        body->append(*at(i).entry.text);
    }
    held_->fetch_add(size);
    std::shared_ptr<const std::string> shared(body.release(), [held = held_, size](const std::string* s) {
        held->fetch_sub(size);
        delete s;
    });
    last_ = shared;
    last_generation_ = generation_;
    return shared;
}

}  // namespace helper::hub
