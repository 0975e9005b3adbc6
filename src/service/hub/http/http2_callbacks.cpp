// What nghttp2 calls while mem_recv and mem_send run: request heads and
// bodies are collected per stream, and frames are only submitted here, never
// sent. A callback that meets a fatal failure fails the call it runs in.
#include "service/hub/http/http2_session_state.hpp"

#include <algorithm>
#include <string_view>

namespace helper::hub::detail {

bool Http2Session::init() {
    nghttp2_session_callbacks* made_cbs = nullptr;
    if (nghttp2_session_callbacks_new(&made_cbs) != 0) return false;
    const Owned<nghttp2_session_callbacks, nghttp2_session_callbacks_del> cbs(made_cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.get(), on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs.get(), on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.get(), on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.get(), on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs.get(), on_frame_send);
    nghttp2_option* made_opt = nullptr;
    if (nghttp2_option_new(&made_opt) != 0) return false;
    const Owned<nghttp2_option, nghttp2_option_del> opt(made_opt);
    nghttp2_option_set_max_continuations(opt.get(), 8);
    // Our header blocks are a few short fields: no dynamic table to keep
    // per connection, and nothing larger than a request head may go out.
    nghttp2_option_set_max_deflate_dynamic_table_size(opt.get(), 0);
    nghttp2_option_set_max_send_header_block_length(opt.get(), Limits::header_bytes);
    nghttp2_session* made = nullptr;
    if (nghttp2_session_server_new2(&made, cbs.get(), this, opt.get()) != 0) return false;
    session_.reset(made);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, Limits::h2_max_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(Limits::header_bytes)},
    };
    return nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto& s = self(user_data);
        s.streams_.try_emplace(frame->hd.stream_id).first->second.deadline = Clock::now() + Limits::header;
        s.schedule();
    }
    return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                            std::size_t name_len, const std::uint8_t* value_bytes, std::size_t value_len, std::uint8_t,
                            void* user_data) {
    Http2Stream* st = self(user_data).stream(frame->hd.stream_id);
    if (st == nullptr || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Beyond the limit nothing more is kept; the head ends in a 431.
    st->header_list_bytes += name_len + value_len + 32;
    if (st->header_list_bytes > Limits::header_bytes) return 0;
    const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_len);
    const std::string value(reinterpret_cast<const char*>(value_bytes), value_len);
    // The first of repeated fields counts, as over HTTP/1.
    auto keep = [&](std::string& field, bool& has) {
        if (!has) field = value;
        has = true;
    };
    // nghttp2 resets a stream whose pseudo-header fields repeat.
    if (name == ":method") st->method = value;
    else if (name == ":path") st->path = value;
    else if (name == ":authority") keep(st->authority, st->has_authority);
    else if (name == "host") keep(st->host, st->has_host);
    else if (name == "content-type") keep(st->content_type, st->has_content_type);
    else if (name == "origin") {
        // Every origin field counts in the foreign-request check.
        if (st->has_origin) st->origin += ", ";
        st->origin += value;
        st->has_origin = true;
    } else if (name == "sec-fetch-site") keep(st->sec_fetch_site, st->has_fetch_site);
    else if (name == "last-event-id") keep(st->last_event_id, st->has_last_event_id);
    return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& s = self(user_data);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
        // The peer's first SETTINGS ends the connection preface; from here
        // on this session keeps the time.
        if (!s.preface_done_ && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
            s.preface_done_ = true;
            s.idle_since_ = Clock::now();
            s.conn_->disarm();
        }
        break;
    case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) s.on_head_complete(frame->hd.stream_id, end_stream);
        else if (end_stream) s.dispatch(frame->hd.stream_id);  // trailers end the body
        break;
    case NGHTTP2_DATA:
        if (end_stream) s.dispatch(frame->hd.stream_id);
        break;
    default: break;
    }
    return s.failed_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
}

int Http2Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                     std::size_t len, void* user_data) {
    auto& s = self(user_data);
    Http2Stream* st = s.stream(id);
    if (st == nullptr || st->route == nullptr || !takes_body(st->route->body)) return 0;
    const std::size_t size = st->body.bytes.size() + len;
    if (size > RouteTable::max_start_body) {
        s.release_body(*st);
        st->body_refused = true;
        s.answer(id, RouteTable::body_too_large());
    } else if (!st->body.hold.grow_to(size)) {
        s.release_body(*st);
        st->route = nullptr;
        s.reset_stream(id, NGHTTP2_REFUSED_STREAM);
    } else {
        reserve_body(st->body.bytes, size);
        st->body.bytes.append(reinterpret_cast<const char*>(data), len);
    }
    return s.failed_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
}

// Once the 413 is out, stop the client sending the rest of a body nobody reads.
int Http2Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto& s = self(user_data);
    Http2Stream* st = s.stream(frame->hd.stream_id);
    if (st != nullptr && st->body_refused) s.reset_stream(frame->hd.stream_id, NGHTTP2_NO_ERROR);
    return s.failed_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    auto& s = self(user_data);
    if (Http2Stream* st = s.stream(id)) {
        st->gone.request_stop();
        if (st->pump) st->pump->stop();
        s.release_body(*st);
    }
    s.streams_.erase(id);
    if (s.streams_.empty()) s.idle_since_ = Clock::now();
    if (s.goaway_after_streams_ &&
        std::none_of(s.streams_.begin(), s.streams_.end(), [](const auto& e) { return e.second.pump; })) {
        s.goaway_after_streams_ = false;
        s.submit_goaway();
    }
    return s.failed_ ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
}

}  // namespace helper::hub::detail
