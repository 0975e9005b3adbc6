#pragma once

// The state of one h2c connection, shared by the files that play its roles:
// the session's I/O and request flow (http2_session.cpp), nghttp2's callbacks
// (http2_callbacks.cpp), the deadlines (http2_deadlines.cpp) and the data
// providers (http2_data.cpp). Internal to them.
//
// nghttp2's discipline: frames are submitted inside its callbacks, and its
// output is drained only after nghttp2_session_mem_recv has returned. Every
// submit is checked; a stream whose response cannot be submitted lets go of
// what it holds and is reset, and a failure nghttp2 calls fatal ends the session.

#include "service/hub/http/connection.hpp"
#include "service/hub/http/http2_session.hpp"
#include "service/hub/http/stream_pump.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <unordered_map>

namespace helper::hub::detail {

using Clock = std::chrono::steady_clock;
inline constexpr auto never = Clock::time_point::max();

// What one write takes from the session; the buffer is released when idle.
inline constexpr std::size_t write_chunk_bytes = std::size_t{64} * 1024;

// An nghttp2 object, freed by its own function on every path.
template <class T, auto free_fn>
struct Free {
    void operator()(T* p) const noexcept { free_fn(p); }
};
template <class T, auto free_fn>
using Owned = std::unique_ptr<T, Free<T, free_fn>>;

struct Http2Stream {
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
    // Counted, with the bodies its connection's other streams hold (in their
    // handlers or waiting for one), against the connection's body account: a
    // stream beyond it is refused (REFUSED_STREAM, safe to retry), so 100
    // streams cannot hold 100 bodies.
    HeldBody body;
    Reply reply;
    std::size_t sent = 0;
    std::string status, content_length;
    // Head until its end, then body, then response; none while its handler runs.
    Clock::time_point deadline = never;
    std::stop_source gone;  // stopped when the stream closes: a running handler gives up
    // A streamed reply's parts. While one waits for the peer's window,
    // `deadline` runs as a write deadline.
    std::shared_ptr<StreamPump> pump;
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
    explicit Http2Session(std::shared_ptr<Connection> conn);

    bool init();  // http2_callbacks.cpp
    boost::asio::awaitable<void> run(std::string preread);

private:
    // Marks the calls into nghttp2 during which its callbacks run: nothing is
    // sent from inside them, and a fatal failure there ends the session once
    // they have returned.
    class InsideNghttp2 {
    public:
        explicit InsideNghttp2(Http2Session& s) : s_(s) { s_.inside_nghttp2_ = true; }
        InsideNghttp2(const InsideNghttp2&) = delete;
        InsideNghttp2& operator=(const InsideNghttp2&) = delete;
        ~InsideNghttp2() { s_.inside_nghttp2_ = false; }

    private:
        Http2Session& s_;
    };

    // ---- I/O and request flow (http2_session.cpp)
    bool closed() const { return done_ || session_ == nullptr; }
    void shut();
    // A failure the session cannot go on from (nghttp2 called it fatal, or a
    // frame that must go out could not be submitted).
    void fail();
    bool receive(const char* data, std::size_t n);
    void flush();
    void maybe_finish();
    void drain();
    void submit_goaway();
    void reset_stream(std::int32_t id, std::uint32_t error_code);
    // False only when the session has failed; a stream with nothing deferred
    // asks for its data by itself.
    bool resume_stream(std::int32_t id);
    Http2Stream* stream(std::int32_t id);
    void release_body(Http2Stream& st);
    void answer(std::int32_t id, Reply reply);
    void dispatch(std::int32_t id);
    static RequestHead request_head(const Http2Stream& st);
    void on_head_complete(std::int32_t id, bool end_stream);

    // ---- deadlines (http2_deadlines.cpp)
    Clock::time_point idle_deadline() const;
    Clock::time_point next_deadline() const;
    void schedule();
    void start_watch();
    boost::asio::awaitable<void> watch(std::shared_ptr<Http2Session> owner);
    void expire(Clock::time_point now);

    // ---- streamed replies and data providers (http2_data.cpp)
    void resume(std::int32_t id);
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*);
    static ssize_t read_stream(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void*);

    // ---- nghttp2's callbacks (http2_callbacks.cpp)
    static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                         std::size_t name_len, const std::uint8_t* value_bytes, std::size_t value_len, std::uint8_t,
                         void* user_data);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                  std::size_t len, void* user_data);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data);

    std::shared_ptr<Connection> conn_;
    boost::asio::steady_timer timer_;
    Owned<nghttp2_session, nghttp2_session_del> session_;
    SubmitResponse submit_response_;
    std::unordered_map<std::int32_t, Http2Stream> streams_;
    std::string out_;
    bool writing_ = false;
    bool done_ = false;
    bool failed_ = false;
    bool inside_nghttp2_ = false;
    bool preface_done_ = false;
    bool goaway_after_streams_ = false;  // draining: event streams end first
    Clock::time_point idle_since_ = never;
    Clock::time_point write_deadline_ = never;
};

}  // namespace helper::hub::detail
