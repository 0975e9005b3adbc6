#pragma once

// What both protocol runners do with a streamed reply, said once: take the
// source's parts when it has more, keep its pause, send a keep-alive when the
// stream has been idle, end it with its final part when the helper stops, and
// turn the source's wakes (from any thread, as often as it likes) into at most
// one call on the connection's thread at a time. The runner frames and writes
// what pending() gives; the pump knows nothing of HTTP/1 or HTTP/2.

#include "service/hub/http/connection.hpp"
#include "service/hub/runtime/reply_stream.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace helper::hub::detail {

// On the connection's thread only, but for the source's wakes.
class StreamPump : public std::enable_shared_from_this<StreamPump> {
public:
    using Clock = std::chrono::steady_clock;

    StreamPump(const Executor& executor, std::shared_ptr<ReplyStream> source);
    StreamPump(const StreamPump&) = delete;
    StreamPump& operator=(const StreamPump&) = delete;
    ~StreamPump() = default;

    // From here on `ready` is called when pending() may have something it
    // had not: the source woke, a pause is over, a keep-alive is due.
    void start(std::function<void()> ready);
    // No more calls of `ready`, no more wakes from the source. A pump that
    // goes without it is safe too (its wakes find it gone), but leaves the
    // source waking nobody.
    void stop();

    // What is to be sent now: the rest of the part under way, else the
    // source's next one. Empty and not last(): nothing now.
    std::string_view pending();
    // `n` bytes of pending() have gone to the peer's side.
    void sent(std::size_t n);
    // pending() is (what is left of) the final part; nothing follows it.
    bool last() const { return final_; }
    // The helper is stopping: no pause is kept, and the final part comes next.
    void end();
    // The time a write of the stream may take to go out.
    Clock::duration write_limit() const;

private:
    void woken();
    void arm(Clock::time_point at);
    void wait();

    std::shared_ptr<ReplyStream> source_;
    boost::asio::steady_timer timer_;  // the earlier of the pause's end and the keep-alive's
    std::function<void()> ready_;
    // Shared with the source's wake, which may outlive the pump.
    std::shared_ptr<std::atomic<bool>> wake_posted_ = std::make_shared<std::atomic<bool>>(false);
    bool started_ = false;
    bool stopped_ = false;
    bool final_ = false;
    bool ending_ = false;
    bool keep_alive_due_ = false;
    std::string part_;
    std::size_t sent_ = 0;
    Clock::time_point pause_until_ = Clock::time_point::min();
    Clock::time_point keep_alive_at_ = Clock::time_point::max();
};

}  // namespace helper::hub::detail
