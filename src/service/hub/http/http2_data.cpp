// What goes out in a stream's DATA frames: a reply's body, or the parts of a
// streamed reply as its source yields them.
#include "service/hub/http/http2_session_state.hpp"

#include <algorithm>
#include <cstring>

namespace helper::hub::detail {

// The stream's source has more (or a keep-alive is due).
void Http2Session::resume(std::int32_t id) {
    Http2Stream* st = stream(id);
    if (st == nullptr || !st->reply.stream || st->expired || done_) return;
    if (st->pause_until != never) return;  // the timer resumes it
    if (st->deadline == never) st->deadline = Clock::now() + Limits::write;
    if (!resume_stream(id)) return;
    schedule();
    flush();
}

ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Http2Stream*>(source->ptr);
    // Its reset is on the way; nothing more of the body goes out.
    if (st->expired) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view payload = st->reply.payload();
    const std::size_t n = std::min(length, payload.size() - st->sent);
    std::memcpy(buf, payload.data() + st->sent, n);
    st->sent += n;
    if (st->sent == payload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

// A streamed reply's DATA: what its source has, deferred while it has nothing.
ssize_t Http2Session::read_stream(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Http2Stream*>(source->ptr);
    if (st->expired) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->sent == st->part.size()) {
        st->part.clear();
        st->sent = 0;
        if (!st->final_part && st->pause_until == never) {
            if (!st->reply.stream->next(st->part, stream_write_bytes)) st->final_part = true;
            const auto pause = st->reply.stream->pause();
            if (!st->final_part && pause > Clock::duration::zero()) st->pause_until = Clock::now() + pause;
        }
        if (st->part.empty() && st->keep_alive_due) st->part = st->reply.stream->keep_alive();
        st->keep_alive_due = false;
    }
    if (st->part.empty() && !st->final_part) {
        st->deadline = never;
        return NGHTTP2_ERR_DEFERRED;
    }
    const std::string_view part = st->part;
    const std::size_t n = std::min(length, part.size() - st->sent);
    std::memcpy(buf, part.data() + st->sent, n);
    st->sent += n;
    st->keep_alive_at = Clock::now() + keep_alive_interval;
    if (st->sent < st->part.size()) {
        if (st->deadline == never) st->deadline = Clock::now() + Limits::write;
    } else if (st->final_part) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
        st->deadline = never;
    }
    return static_cast<ssize_t>(n);
}

}  // namespace helper::hub::detail
