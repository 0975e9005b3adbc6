// Deadlines are kept per stream and for the connection, and one timer waits
// for the earliest. Only what a request makes the helper do moves them: PING,
// SETTINGS and WINDOW_UPDATE frames never do, so a peer cannot hold a stream
// or the connection by keeping it chatty.
#include "service/hub/http/http2_session_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace helper::hub::detail {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Clock::time_point Http2Session::idle_deadline() const {
    return streams_.empty() && idle_since_ != never ? idle_since_ + Limits::idle : never;
}

Clock::time_point Http2Session::next_deadline() const {
    if (!preface_done_) return never;
    Clock::time_point next = std::min(write_deadline_, idle_deadline());
    for (const auto& [id, st] : streams_) next = std::min(next, st.deadline);
    return next;
}

// Moves the timer only to an earlier time; a later deadline is picked up
// when the timer fires, which spares a wake-up on most events.
void Http2Session::schedule() {
    if (done_) return;
    const auto next = next_deadline();
    if (next < timer_.expiry()) timer_.expires_at(next);
}

// The timer's coroutine, made where it is defined (GCC 12 warns of a
// mismatched delete when the frame is made in another file's coroutine).
void Http2Session::start_watch() {
    asio::co_spawn(conn_->executor(), watch(shared_from_this()), conn_->on_coroutine_end());
}

asio::awaitable<void> Http2Session::watch(std::shared_ptr<Http2Session> /*owner*/) {
    while (!done_) {
        co_await timer_.async_wait(use_tuple);
        if (done_) break;
        const auto now = Clock::now();
        if (timer_.expiry() > now) continue;  // moved earlier meanwhile
        expire(now);
        if (done_) break;
        timer_.expires_at(next_deadline());
    }
}

void Http2Session::expire(Clock::time_point now) {
    // A peer that takes nothing of what is written holds the buffer: no
    // frame, not even a reset, could reach it.
    if (now >= write_deadline_) return shut();
    if (now >= idle_deadline()) {
        // GOAWAY, then the close once it is written.
        idle_since_ = never;
        if (nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR) != 0) return fail();
        return flush();
    }
    bool reset = false;
    for (auto& [id, st] : streams_) {
        if (st.deadline > now) continue;
        // An unfinished header block holds the whole connection: no other
        // frame may come before its end.
        if (!st.head_done) return shut();
        st.deadline = never;
        st.expired = true;
        st.route = nullptr;
        release_body(st);
        reset_stream(id, NGHTTP2_CANCEL);
        if (failed_) return;
        reset = true;
    }
    if (reset) flush();
}

}  // namespace helper::hub::detail
