#include "service/hub/http/stream_pump.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace helper::hub::detail {
namespace {

namespace asio = boost::asio;
constexpr auto never = StreamPump::Clock::time_point::max();

}  // namespace

StreamPump::StreamPump(const Executor& executor, std::shared_ptr<ReplyStream> source)
    : source_(std::move(source)), timer_(executor, never) {}

void StreamPump::start(std::function<void()> ready) {
    ready_ = std::move(ready);
    started_ = true;
    keep_alive_at_ = Clock::now() + keep_alive_interval;
    arm(keep_alive_at_);
    wait();
    // A source's wakes come in bursts (one per read of the core's output):
    // one post in flight is enough, the pull that follows takes them all.
    source_->on_ready([posted = wake_posted_, weak = weak_from_this(), ex = timer_.get_executor()] {
        if (posted->exchange(true, std::memory_order_acq_rel)) return;
        asio::post(ex, [posted, weak] {
            posted->store(false, std::memory_order_release);
            if (auto pump = weak.lock()) pump->woken();
        });
    });
}

void StreamPump::stop() {
    if (stopped_) return;
    stopped_ = true;
    if (started_) source_->on_ready({});
    ready_ = nullptr;
    timer_.cancel();
}

void StreamPump::woken() {
    // A pause is kept whatever wakes the stream; its end calls ready.
    if (stopped_ || pause_until_ > Clock::now()) return;
    ready_();
}

std::string_view StreamPump::pending() {
    if (sent_ < part_.size()) return std::string_view(part_).substr(sent_);
    part_.clear();
    sent_ = 0;
    if (final_) return {};
    const auto now = Clock::now();
    if (pause_until_ > now) return {};
    if (!source_->next(part_, stream_write_bytes)) {
        final_ = true;
    } else if (const auto pause = source_->pause(); pause > Clock::duration::zero()) {
        pause_until_ = now + pause;
        arm(pause_until_);
    }
    if (part_.empty() && !final_ && keep_alive_due_) part_ = source_->keep_alive();
    keep_alive_due_ = false;
    return part_;
}

void StreamPump::sent(std::size_t n) {
    sent_ += n;
    // Moves no timer: a keep-alive found early is put off when the timer fires.
    if (n != 0) keep_alive_at_ = Clock::now() + keep_alive_interval;
}

void StreamPump::end() {
    source_->end();
    ending_ = true;
    pause_until_ = Clock::time_point::min();
}

StreamPump::Clock::duration StreamPump::write_limit() const {
    if (final_ || ending_) return stream_final_write;
    return Limits::write;
}

// Moves the timer only to an earlier time, which cancels the wait under way;
// its completion waits again for the new time.
void StreamPump::arm(Clock::time_point at) {
    if (at < timer_.expiry()) timer_.expires_at(at);
}

void StreamPump::wait() {
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code) {
        auto pump = weak.lock();
        if (!pump || pump->stopped_) return;
        const auto now = Clock::now();
        if (pump->timer_.expiry() > now) return pump->wait();  // moved earlier meanwhile
        bool due = false;
        if (pump->pause_until_ != Clock::time_point::min() && pump->pause_until_ <= now) {
            pump->pause_until_ = Clock::time_point::min();
            due = true;
        }
        if (pump->keep_alive_at_ <= now) {
            pump->keep_alive_due_ = true;
            pump->keep_alive_at_ = now + keep_alive_interval;
            due = true;
        }
        pump->timer_.expires_at(std::min(pump->pause_until_ == Clock::time_point::min() ? never : pump->pause_until_,
                                         pump->keep_alive_at_));
        pump->wait();
        if (due) pump->ready_();
    });
}

}  // namespace helper::hub::detail
