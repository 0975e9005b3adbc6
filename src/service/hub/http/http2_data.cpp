// What goes out in a stream's DATA frames: a reply's body, or the parts of a
// streamed reply as its source yields them.
#include "service/hub/http/http2_session_state.hpp"

#include <algorithm>
#include <cstring>

namespace helper::hub::detail {

// The stream's pump may have more.
void Http2Session::resume(std::int32_t id) {
    Http2Stream* st = stream(id);
    if (st == nullptr || !st->pump || st->expired || done_) return;
    if (st->deadline == never) st->deadline = Clock::now() + st->pump->write_limit();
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

// A streamed reply's DATA: what its pump has, deferred while it has nothing.
ssize_t Http2Session::read_stream(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                  std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<Http2Stream*>(source->ptr);
    if (st->expired) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view part = st->pump->pending();
    if (part.empty() && !st->pump->last()) {
        st->deadline = never;
        return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(length, part.size());
    std::memcpy(buf, part.data(), n);
    st->pump->sent(n);
    if (n < part.size()) {
        if (st->deadline == never) st->deadline = Clock::now() + st->pump->write_limit();
    } else if (st->pump->last()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
        st->deadline = never;
    }
    return static_cast<ssize_t>(n);
}

}  // namespace helper::hub::detail
