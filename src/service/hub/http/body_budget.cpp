#include "service/hub/http/body_budget.hpp"

#include <algorithm>
#include <utility>

namespace helper::hub {
namespace detail {

struct BodyTotal {
    std::atomic<std::size_t> held{0};
    std::atomic<bool> burst{false};
    std::size_t limit;
    std::size_t burst_bytes;
    std::function<void()> burst_over;
};

struct BodyShare {
    std::shared_ptr<BodyTotal> total;
    std::atomic<std::size_t> held{0};
    std::size_t limit;
};

}  // namespace detail

namespace {

bool try_add(std::atomic<std::size_t>& held, std::size_t n, std::size_t limit) noexcept {
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
        if (n > limit - now) return false;
    } while (!held.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
}

}  // namespace

BodyHold::BodyHold(BodyHold&& other) noexcept
    : share_(std::move(other.share_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
    if (this != &other) {
        reset();
        share_ = std::move(other.share_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool BodyHold::grow_to(std::size_t bytes) noexcept {
    if (bytes <= bytes_) return true;
    if (!share_) return false;
    const std::size_t more = bytes - bytes_;
    detail::BodyTotal& total = *share_->total;
    if (!try_add(share_->held, more, share_->limit)) return false;
    if (!try_add(total.held, more, total.limit)) {
        share_->held.fetch_sub(more, std::memory_order_relaxed);
        return false;
    }
    bytes_ = bytes;
    if (total.held.load(std::memory_order_relaxed) > total.burst_bytes)
        total.burst.store(true, std::memory_order_relaxed);
    return true;
}

void BodyHold::reset() noexcept {
    if (!share_) return;
    const std::shared_ptr<detail::BodyShare> share = std::move(share_);
    const std::size_t bytes = std::exchange(bytes_, 0);
    if (bytes == 0) return;
    share->held.fetch_sub(bytes, std::memory_order_relaxed);
    detail::BodyTotal& total = *share->total;
    if (total.held.fetch_sub(bytes, std::memory_order_relaxed) == bytes &&
        total.burst.exchange(false, std::memory_order_relaxed) && total.burst_over)
        total.burst_over();
}

std::size_t BodyAccount::held() const noexcept { return share_->held.load(std::memory_order_relaxed); }

BodyBudget::BodyBudget(std::function<void()> burst_over, std::size_t per_connection, std::size_t total)
    : total_(std::make_shared<detail::BodyTotal>()), per_connection_(per_connection) {
    total_->limit = total;
    total_->burst_bytes = per_connection;
    total_->burst_over = std::move(burst_over);
}

BodyAccount BodyBudget::open_account() const {
    auto share = std::make_shared<detail::BodyShare>();
    share->total = total_;
    share->limit = per_connection_;
    return BodyAccount(std::move(share));
}

std::size_t BodyBudget::held() const noexcept { return total_->held.load(std::memory_order_relaxed); }

void reserve_body(std::string& bytes, std::size_t size) {
    if (size <= bytes.capacity()) return;
    // An empty string's reserve gives what is asked; a full one's would
    // double its capacity again whatever is asked.
    std::string grown;
    grown.reserve(std::max(size, std::min(2 * bytes.capacity(), RouteTable::max_start_body)));
    grown.append(bytes);
    bytes.swap(grown);
}

Reply bodies_busy() {
    Reply busy = text_reply(503, std::string(bodies_busy_text));
    busy.headers.emplace_back("retry-after", std::to_string(bodies_retry_after_seconds));
    return busy;
}

}  // namespace helper::hub
