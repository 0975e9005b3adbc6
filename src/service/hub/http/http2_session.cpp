// Cleartext HTTP/2 with prior knowledge. The nghttp2 session does no I/O:
// bytes read go into mem_recv, output is drained from mem_send into one
// buffer with one write in flight, only once mem_recv has returned. Streams
// go through the same route table as HTTP/1 requests; a body is collected
// per stream and handled at its end.
#include "service/hub/http/http2_session_state.hpp"

#include "helper_version.hpp"
#include "service/hub/api/field_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <vector>

namespace helper::hub::detail {
namespace {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::atomic<SubmitResponse> replaced_submit_response{nullptr};

nghttp2_nv field(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

void replace_submit_response(SubmitResponse submit) noexcept {
    replaced_submit_response.store(submit, std::memory_order_relaxed);
}

Http2Session::Http2Session(std::shared_ptr<Connection> conn)
    : conn_(std::move(conn)),
      timer_(conn_->executor(), never),
      submit_response_(replaced_submit_response.load(std::memory_order_relaxed)) {
    if (submit_response_ == nullptr) submit_response_ = nghttp2_submit_response;
}

asio::awaitable<void> Http2Session::run(std::string preread) {
    // Weak: the connection must not keep its own session alive.
    conn_->on_drain([weak = weak_from_this()] {
        if (auto s = weak.lock()) s->drain();
    });
    start_watch();
    // Until the peer's SETTINGS has arrived, the connection's own deadline,
    // set at the first byte of the preface, is the one that counts.
    if (receive(preread.data(), preread.size())) {
        flush();
        char buf[8 * 1024];
        while (!closed()) {
            auto [ec, n] = co_await conn_->socket().async_read_some(asio::buffer(buf), use_tuple);
            if (ec || !receive(buf, n)) break;
            flush();
        }
    }
    done_ = true;
    timer_.cancel();
}

void Http2Session::shut() {
    done_ = true;
    timer_.cancel();
    conn_->close();
}

void Http2Session::fail() {
    failed_ = true;
    if (!inside_nghttp2_) shut();
}

bool Http2Session::receive(const char* data, std::size_t n) {
    ssize_t rv = 0;
    {
        const InsideNghttp2 inside(*this);
        rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(data), n);
    }
    return !failed_ && rv >= 0 && static_cast<std::size_t>(rv) == n;
}

// Drains the session's output into one buffer, one write in flight. Inside
// nghttp2's callbacks it does nothing: the read loop flushes once mem_recv
// has returned.
void Http2Session::flush() {
    if (writing_ || done_ || inside_nghttp2_) return;
    out_.clear();
    {
        const InsideNghttp2 inside(*this);
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_.get(), &data);
            if (n < 0) {
                failed_ = true;
                break;
            }
            if (n == 0) break;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (out_.size() >= write_chunk_bytes) break;
        }
    }
    if (failed_) return shut();
    if (out_.empty()) {
        // Many idle connections must not each keep a buffer of the largest write.
        out_.shrink_to_fit();
        schedule();
        return maybe_finish();
    }
    writing_ = true;
    write_deadline_ = Clock::now() + Limits::write;
    schedule();
    asio::async_write(conn_->socket(), asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->writing_ = false;
                          self->write_deadline_ = never;
                          if (ec) return self->shut();
                          self->flush();
                      });
}

// Closes once nothing is left to say or to wait for.
void Http2Session::maybe_finish() {
    const bool idle = !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get());
    if (idle || (conn_->draining() && streams_.empty() && !goaway_after_streams_)) shut();
}

void Http2Session::drain() {
    // Event streams end with their final part, which gets a short time
    // only: no stream holds the stop. GOAWAY follows their end, since
    // some clients drop what arrives on any stream after it.
    const auto final_by = Clock::now() + stream_final_write;
    for (auto& [id, st] : streams_) {
        if (!st.pump) continue;
        st.pump->end();
        st.deadline = std::min(st.deadline, final_by);
        if (!resume_stream(id)) return;
        goaway_after_streams_ = true;
    }
    if (!goaway_after_streams_) submit_goaway();
    schedule();
    flush();
}

void Http2Session::submit_goaway() {
    if (nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR, nullptr,
                              0) != 0)
        fail();
}

// Without its reset a stream would stay open on both sides with nothing to end it.
void Http2Session::reset_stream(std::int32_t id, std::uint32_t error_code) {
    if (nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, error_code) != 0) fail();
}

bool Http2Session::resume_stream(std::int32_t id) {
    const int rv = nghttp2_session_resume_data(session_.get(), id);
    if (rv == 0 || rv == NGHTTP2_ERR_INVALID_ARGUMENT) return true;
    fail();
    return false;
}

Http2Stream* Http2Session::stream(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

void Http2Session::release_body(Http2Stream& st) { st.body = {}; }

void Http2Session::answer(std::int32_t id, Reply reply) {
    Http2Stream* st = stream(id);
    if (st == nullptr || st->answered || st->expired) return;
    st->answered = true;
    st->route = nullptr;
    st->deadline = Clock::now() + Limits::write;
    st->reply = std::move(reply);
    st->status = std::to_string(st->reply.status);
    st->content_length = std::to_string(st->reply.payload().size());
    const bool streamed = static_cast<bool>(st->reply.stream);
    std::vector<nghttp2_nv> headers{field(":status", st->status), field("server", server_software())};
    if (!streamed) headers.push_back(field("content-length", st->content_length));
    if (!st->reply.content_type.empty()) headers.push_back(field("content-type", st->reply.content_type));
    for (const auto& [name, value] : st->reply.headers) headers.push_back(field(name, value));
    nghttp2_data_provider provider{};
    provider.source.ptr = st;
    provider.read_callback = read_body;
    if (streamed) {
        // The write deadline runs only while a part waits for the peer.
        st->deadline = never;
        conn_->limit_send_buffer();
        provider.read_callback = read_stream;
        st->pump = std::make_shared<StreamPump>(conn_->executor(), st->reply.stream);
        st->pump->start([weak = weak_from_this(), id] {
            if (auto s = weak.lock()) s->resume(id);
        });
    }
    // A HEAD answer carries the headers of the full answer and no DATA.
    const int rv = submit_response_(session_.get(), id, headers.data(), headers.size(),
                                    st->method == "HEAD" ? nullptr : &provider);
    if (rv == 0) return;
    // Nothing will send this reply: what it holds (a watcher's place among
    // the event streams) goes now, and the peer is told.
    if (st->pump) st->pump->stop();
    st->pump.reset();
    st->reply = Reply{};
    st->deadline = never;
    if (nghttp2_is_fatal(rv) != 0) return fail();
    reset_stream(id, NGHTTP2_INTERNAL_ERROR);
}

void Http2Session::dispatch(std::int32_t id) {
    Http2Stream* st = stream(id);
    if (st == nullptr || st->route == nullptr) return;
    const RouteRow& route = *st->route;
    st->route = nullptr;
    HeldBody body = std::move(st->body);
    // No limit applies while a handler runs (hashing, waiting for a core).
    if (route.lane) st->deadline = never;
    // A handler on this thread answers at once, inside nghttp2's callbacks:
    // the answer is only submitted there and sent once mem_recv returns.
    conn_->run_route(route, request_head(*st), std::move(body), st->gone.get_token(),
                     [self = shared_from_this(), id](Reply reply) {
                         self->answer(id, std::move(reply));
                         self->flush();
                     });
}

// Views into the stream's fields.
RequestHead Http2Session::request_head(const Http2Stream& st) {
    auto opt = [](bool has, const std::string& v) { return has ? std::optional<std::string_view>(v) : std::nullopt; };
    return {
        .method = st.method,
        .target = st.path,
        .host = st.has_authority ? opt(true, st.authority) : opt(st.has_host, st.host),
        .content_type = opt(st.has_content_type, st.content_type),
        .origin = opt(st.has_origin, st.origin),
        .sec_fetch_site = opt(st.has_fetch_site, st.sec_fetch_site),
        .last_event_id = opt(st.has_last_event_id, st.last_event_id),
    };
}

void Http2Session::on_head_complete(std::int32_t id, bool end_stream) {
    Http2Stream* st = stream(id);
    if (st == nullptr) return;
    st->head_done = true;
    if (st->header_list_bytes > Limits::header_bytes)
        return answer(id, text_reply(431, "Request header fields too large"));
    // A host field naming another authority than :authority is malformed.
    if (st->has_authority && st->has_host && !iequals(st->authority, st->host))
        return reset_stream(id, NGHTTP2_PROTOCOL_ERROR);
    auto routed = conn_->table().route_request(request_head(*st));
    if (auto* refusal = std::get_if<Reply>(&routed)) return answer(id, std::move(*refusal));
    st->route = std::get<const RouteRow*>(routed);
    if (takes_body(st->route->body)) st->body.hold = conn_->bodies().hold();
    st->deadline = Clock::now() + Limits::body;
    // Routes that ignore their body are answered without waiting for it.
    if (end_stream || !takes_body(st->route->body)) dispatch(id);
}

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, std::string preread) {
    auto session = std::make_shared<Http2Session>(conn);
    if (!session->init()) co_return;
    co_await session->run(std::move(preread));
}

}  // namespace helper::hub::detail
