// Cleartext HTTP/2 with prior knowledge. The nghttp2 session does no I/O:
// bytes read go into mem_recv, output is drained from mem_send into one
// buffer with one write in flight. Streams go through the same route table
// as HTTP/1 requests; a body is collected per stream and handled at its end.
//
// Deadlines are kept per stream and for the connection, and one timer waits
// for the earliest. Only what a request makes the helper do moves them: PING,
// SETTINGS and WINDOW_UPDATE frames never do, so a peer cannot hold a stream
// or the connection by keeping it chatty.
#include "service/hub/http/http2_session.hpp"

#include "helper_version.hpp"
#include "service/hub/api/field_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stop_token>
#include <unordered_map>

namespace helper::hub::detail {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto never = Clock::time_point::max();

// Request bodies that the streams of one connection may buffer together: one
// start body of the largest size. A stream beyond it is refused (REFUSED_STREAM,
// safe to retry), so 100 streams cannot hold 100 bodies.
constexpr std::size_t connection_body_bytes = RouteTable::max_start_body;
// What one write takes from the session; the buffer is released when idle.
constexpr std::size_t write_chunk_bytes = std::size_t{64} * 1024;

// An nghttp2 object, freed by its own function on every path.
template <class T, auto free_fn>
struct Free {
    void operator()(T* p) const noexcept { free_fn(p); }
};
template <class T, auto free_fn>
using Owned = std::unique_ptr<T, Free<T, free_fn>>;

struct Stream {
    std::string method, path, authority, host, content_type, origin, sec_fetch_site, last_event_id;
    bool has_authority = false, has_host = false, has_content_type = false, has_origin = false, has_fetch_site = false,
         has_last_event_id = false;
    // Field lines counted as SETTINGS_MAX_HEADER_LIST_SIZE counts them (name,
    // value and 32 each); nghttp2 advertises the limit but does not enforce it.
    std::size_t header_list_bytes = 0;
    bool head_done = false;
    const RouteRow* route = nullptr;  // accepted, waiting for its body or its handler
    bool answered = false;            // a response has been submitted
    bool body_refused = false;        // too large: the rest is not wanted
    bool expired = false;             // reset for a missed deadline
    std::string body;
    Reply reply;
    std::size_t sent = 0;
    std::string status, content_length;
    // Head until its end, then body, then response; none while its handler runs.
    Clock::time_point deadline = never;
    std::stop_source gone;  // stopped when the stream closes: a running handler gives up
    // A streamed reply: the part being sent, whether it is the final one, and
    // when a keep-alive is due. While a part waits for the peer's window,
    // `deadline` runs as a write deadline.
    std::string part;
    bool final_part = false;
    bool keep_alive_due = false;
    Clock::time_point keep_alive_at = never;
    Clock::time_point pause_until = never;  // the source asked for a pause before its next part
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
    explicit Http2Session(std::shared_ptr<Connection> conn)
        : conn_(std::move(conn)), timer_(conn_->executor(), never) {}

    bool init() {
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

    asio::awaitable<void> run(std::string preread) {
        auto self = shared_from_this();
        // Weak: the connection must not keep its own session alive.
        conn_->on_drain([weak = weak_from_this()] {
            if (auto s = weak.lock()) s->drain();
        });
        asio::co_spawn(conn_->executor(), watch(self), conn_->on_coroutine_end());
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

private:
    bool closed() const { return done_ || session_ == nullptr; }

    void shut() {
        done_ = true;
        timer_.cancel();
        conn_->close();
    }

    bool receive(const char* data, std::size_t n) {
        const auto rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(data), n);
        return rv >= 0 && static_cast<std::size_t>(rv) == n;
    }

    // Drains the session's output into one buffer, one write in flight.
    void flush() {
        if (writing_ || done_) return;
        out_.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto n = nghttp2_session_mem_send(session_.get(), &data);
            if (n < 0) return shut();
            if (n == 0) break;
            out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            if (out_.size() >= write_chunk_bytes) break;
        }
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
    void maybe_finish() {
        const bool idle = !nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get());
        if (idle || (conn_->draining() && streams_.empty() && !goaway_after_streams_)) shut();
    }

    void drain() {
        // Event streams end with their final part, which gets a short time
        // only: no stream holds the stop. GOAWAY follows their end, since
        // some clients drop what arrives on any stream after it.
        const auto final_by = Clock::now() + stream_final_write;
        for (auto& [id, st] : streams_) {
            if (!st.reply.stream) continue;
            st.reply.stream->end();
            st.pause_until = never;
            st.deadline = std::min(st.deadline, final_by);
            nghttp2_session_resume_data(session_.get(), id);
            goaway_after_streams_ = true;
        }
        if (!goaway_after_streams_) submit_goaway();
        schedule();
        flush();
    }

    void submit_goaway() {
        nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR, nullptr, 0);
    }

    // The stream's source has more (or a keep-alive is due).
    void resume(std::int32_t id) {
        Stream* st = stream(id);
        if (st == nullptr || !st->reply.stream || st->expired || done_) return;
        if (st->pause_until != never) return;  // the timer resumes it
        if (st->deadline == never) st->deadline = Clock::now() + Limits::write;
        nghttp2_session_resume_data(session_.get(), id);
        schedule();
        flush();
    }

    // ------------------------------------------------------------ deadlines

    Clock::time_point idle_deadline() const {
        return streams_.empty() && idle_since_ != never ? idle_since_ + Limits::idle : never;
    }

    Clock::time_point next_deadline() const {
        if (!preface_done_) return never;
        Clock::time_point next = std::min(write_deadline_, idle_deadline());
        for (const auto& [id, st] : streams_) next = std::min({next, st.deadline, st.keep_alive_at, st.pause_until});
        return next;
    }

    // Moves the timer only to an earlier time; a later deadline is picked up
    // when the timer fires, which spares a wake-up on most events.
    void schedule() {
        if (done_) return;
        const auto next = next_deadline();
        if (next < timer_.expiry()) timer_.expires_at(next);
    }

    asio::awaitable<void> watch(std::shared_ptr<Http2Session> /*owner*/) {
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

    void expire(Clock::time_point now) {
        // A peer that takes nothing of what is written holds the buffer: no
        // frame, not even a reset, could reach it.
        if (now >= write_deadline_) return shut();
        if (now >= idle_deadline()) {
            // GOAWAY, then the close once it is written.
            idle_since_ = never;
            nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
            return flush();
        }
        // Streams whose pause is over or whose keep-alive is due.
        bool resumed = false;
        for (auto& [id, st] : streams_) {
            if (st.expired) continue;
            const bool pause_over = st.pause_until <= now;
            const bool keep_alive_due = st.keep_alive_at <= now;
            if (!pause_over && !keep_alive_due) continue;
            if (pause_over) st.pause_until = never;
            if (keep_alive_due) {
                st.keep_alive_due = true;
                st.keep_alive_at = now + keep_alive_interval;
            }
            if (st.deadline == never) st.deadline = now + Limits::write;
            nghttp2_session_resume_data(session_.get(), id);
            resumed = true;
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
            nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            reset = true;
        }
        if (reset || resumed) flush();
    }

    // ------------------------------------------------------------ streams

    Stream* stream(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : &it->second;
    }

    void release_body(Stream& st) {
        body_bytes_ -= st.body.size();
        std::string().swap(st.body);
    }

    void answer(std::int32_t id, Reply reply) {
        Stream* st = stream(id);
        if (st == nullptr || st->answered || st->expired) return;
        st->answered = true;
        st->route = nullptr;
        st->deadline = Clock::now() + Limits::write;
        st->reply = std::move(reply);
        st->status = std::to_string(st->reply.status);
        st->content_length = std::to_string(st->reply.payload().size());
        const bool streamed = static_cast<bool>(st->reply.stream);
        auto nv = [](std::string_view name, std::string_view value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        std::vector<nghttp2_nv> headers{nv(":status", st->status), nv("server", server_software())};
        if (!streamed) headers.push_back(nv("content-length", st->content_length));
        if (!st->reply.content_type.empty()) headers.push_back(nv("content-type", st->reply.content_type));
        for (const auto& [name, value] : st->reply.headers) headers.push_back(nv(name, value));
        nghttp2_data_provider provider{};
        provider.source.ptr = st;
        provider.read_callback = read_body;
        if (streamed) {
            // The write deadline runs only while a part waits for the peer.
            st->deadline = never;
            st->keep_alive_at = Clock::now() + keep_alive_interval;
            conn_->limit_send_buffer();
            provider.read_callback = read_stream;
            st->reply.stream->on_ready([weak = weak_from_this(), ex = conn_->executor(), id] {
                asio::post(ex, [weak, id] {
                    if (auto s = weak.lock()) s->resume(id);
                });
            });
        }
        // A HEAD answer carries the headers of the full answer and no DATA.
        nghttp2_submit_response(session_.get(), id, headers.data(), headers.size(),
                                st->method == "HEAD" ? nullptr : &provider);
    }

    void dispatch(std::int32_t id) {
        Stream* st = stream(id);
        if (st == nullptr || st->route == nullptr) return;
        const RouteRow& route = *st->route;
        st->route = nullptr;
        std::string body = std::move(st->body);
        body_bytes_ -= body.size();
        // No limit applies while a handler runs (hashing, waiting for a core).
        if (route.lane) st->deadline = never;
        conn_->run_route(
            route, std::move(body), st->gone.get_token(),
            [self = shared_from_this(), id](Reply reply) {
                self->answer(id, std::move(reply));
                self->flush();
            },
            st->has_last_event_id ? std::optional<std::string_view>(st->last_event_id) : std::nullopt);
    }

    void on_head_complete(std::int32_t id, bool end_stream) {
        Stream* st = stream(id);
        if (st == nullptr) return;
        st->head_done = true;
        if (st->header_list_bytes > Limits::header_bytes)
            return answer(id, text_reply(431, "Request header fields too large"));
        // A host field naming another authority than :authority is malformed.
        if (st->has_authority && st->has_host && !iequals(st->authority, st->host)) {
            nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
            return;
        }
        auto opt = [](bool has, const std::string& v) {
            return has ? std::optional<std::string_view>(v) : std::nullopt;
        };
        const RequestHead head{
            .method = st->method,
            .target = st->path,
            .host = st->has_authority ? opt(true, st->authority) : opt(st->has_host, st->host),
            .content_type = opt(st->has_content_type, st->content_type),
            .origin = opt(st->has_origin, st->origin),
            .sec_fetch_site = opt(st->has_fetch_site, st->sec_fetch_site),
            .last_event_id = opt(st->has_last_event_id, st->last_event_id),
        };
        auto routed = conn_->table().route_request(head);
        if (auto* refusal = std::get_if<Reply>(&routed)) return answer(id, std::move(*refusal));
        st->route = std::get<const RouteRow*>(routed);
        st->deadline = Clock::now() + Limits::body;
        // Routes that ignore their body are answered without waiting for it.
        if (end_stream || !st->route->wants_body) dispatch(id);
    }

    static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            auto& s = self(user_data);
            s.streams_.try_emplace(frame->hd.stream_id).first->second.deadline = Clock::now() + Limits::header;
            s.schedule();
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                         std::size_t name_len, const std::uint8_t* value_bytes, std::size_t value_len, std::uint8_t,
                         void* user_data) {
        Stream* st = self(user_data).stream(frame->hd.stream_id);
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

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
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
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t len, void* user_data) {
        auto& s = self(user_data);
        Stream* st = s.stream(id);
        if (st == nullptr || st->route == nullptr || !st->route->wants_body) return 0;
        if (st->body.size() + len > RouteTable::max_start_body) {
            s.release_body(*st);
            st->body_refused = true;
            s.answer(id, RouteTable::body_too_large());
            return 0;
        }
        if (s.body_bytes_ + len > connection_body_bytes) {
            s.release_body(*st);
            st->route = nullptr;
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        st->body.append(reinterpret_cast<const char*>(data), len);
        s.body_bytes_ += len;
        return 0;
    }

    // Once the 413 is out, stop the client sending the rest of a body nobody reads.
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
        Stream* st = self(user_data).stream(frame->hd.stream_id);
        if (st != nullptr && st->body_refused)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
        auto& s = self(user_data);
        if (Stream* st = s.stream(id)) {
            st->gone.request_stop();
            if (st->reply.stream) st->reply.stream->on_ready({});
            s.release_body(*st);
        }
        s.streams_.erase(id);
        if (s.streams_.empty()) s.idle_since_ = Clock::now();
        if (s.goaway_after_streams_ &&
            std::none_of(s.streams_.begin(), s.streams_.end(), [](const auto& e) { return e.second.reply.stream; })) {
            s.goaway_after_streams_ = false;
            s.submit_goaway();
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* st = static_cast<Stream*>(source->ptr);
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
    static ssize_t read_stream(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* st = static_cast<Stream*>(source->ptr);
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

    std::shared_ptr<Connection> conn_;
    asio::steady_timer timer_;
    Owned<nghttp2_session, nghttp2_session_del> session_;
    std::unordered_map<std::int32_t, Stream> streams_;
    std::string out_;
    bool writing_ = false;
    bool done_ = false;
    bool preface_done_ = false;
    bool goaway_after_streams_ = false;  // draining: event streams end first
    std::size_t body_bytes_ = 0;         // buffered by this connection's streams
    Clock::time_point idle_since_ = never;
    Clock::time_point write_deadline_ = never;
};

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, std::string preread) {
    auto session = std::make_shared<Http2Session>(conn);
    if (!session->init()) co_return;
    co_await session->run(std::move(preread));
}

}  // namespace helper::hub::detail
