#include "service/hub/core/log_ring.hpp"

#include <algorithm>
#include <utility>

namespace helper::hub {

LogRing::LogRing() : slots_(log_ring_capacity) {}

void LogRing::push(std::string text) {
    // Formed before locking: a caller that reserved one byte more pays no copy.
    text.push_back('\n');
    auto entry = std::make_shared<const std::string>(std::move(text));
    std::shared_ptr<const std::string> evicted;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        if (count_ == slots_.size()) {
            evicted = std::exchange(slots_[oldest_], std::move(entry));
            oldest_ = (oldest_ + 1) % slots_.size();
        } else {
            slots_[(oldest_ + count_) % slots_.size()] = std::move(entry);
            ++count_;
        }
    }
    // `evicted` is freed here, outside the lock.
}

std::vector<std::string> LogRing::snapshot() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> copy;
    copy.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) copy.push_back(*slots_[(oldest_ + i) % slots_.size()]);
    return copy;
}

LogRing::Numbered LogRing::entries_after(std::uint64_t after, std::size_t max_bytes) const {
    std::lock_guard lock(mutex_);
    const std::uint64_t oldest = generation_ - count_ + 1;
    Numbered out;
    out.first = std::max(after + 1, oldest);
    if (out.first > generation_) {
        out.first = generation_ + 1;
        return out;
    }
    std::size_t bytes = 0;
    for (std::uint64_t n = out.first; n <= generation_ && (out.entries.empty() || bytes < max_bytes); ++n) {
        const auto& entry = slots_[(oldest_ + (n - oldest)) % slots_.size()];
        bytes += entry->size();
        out.entries.push_back(entry);
    }
    return out;
}

std::uint64_t LogRing::newest_number() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::uint64_t LogRing::oldest_number() const {
    std::lock_guard lock(mutex_);
    return generation_ - count_ + 1;
}

std::shared_ptr<const std::string> LogRing::joined(std::size_t budget) {
    std::lock_guard lock(mutex_);
    if (auto shared = last_.lock(); shared && last_generation_ == generation_) return shared;
    std::size_t size = count_ == 0 ? 0 : count_ - 1;
    for (std::size_t i = 0; i < count_; ++i) size += slots_[(oldest_ + i) % slots_.size()]->size();
    const std::size_t held = held_->load();
    if (held != 0 && held + size > budget) return nullptr;
    // Joined under the lock, straight from the slots: a copy of the entries
    // first would hold the content twice.
    auto body = std::make_unique<std::string>();
    body->reserve(size);
    for (std::size_t i = 0; i < count_; ++i) {
        if (i > 0) body->push_back('\n');
        body->append(*slots_[(oldest_ + i) % slots_.size()]);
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
