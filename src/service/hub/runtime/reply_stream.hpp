#pragma once

// A reply whose body is not known when its head is sent: it goes on as long
// as the source has more, and ends when the source says so or the helper
// stops. The protocol runners (HTTP/1 chunked or ended by close, an HTTP/2
// stream) write it; the source knows nothing of them.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace helper::hub {

class ReplyStream {
public:
    virtual ~ReplyStream() = default;

    // `wake` is called, from any thread, when next() may have more; it must
    // not block and must not call back into the stream. An empty function
    // stops the calls; once set to empty, no call is in progress either.
    virtual void on_ready(std::function<void()> wake) = 0;
    // Appends what is ready (about `max_bytes`, at least one whole event when
    // there is one). Returns false once the final part has been appended:
    // nothing follows it and the reply ends after it.
    virtual bool next(std::string& out, std::size_t max_bytes) = 0;
    // How long after the part next() has just appended the runner lets pass
    // before it asks for the next one, whatever wakes it meanwhile (an end
    // still gets its final part within stream_final_write): a source that
    // cannot keep up slows down rather than have the helper write as fast as
    // its peer reads.
    virtual std::chrono::steady_clock::duration pause() const { return std::chrono::steady_clock::duration::zero(); }
    // The helper is stopping: the next call to next() appends the final part.
    virtual void end() = 0;
    // What keeps an idle stream alive, sent after `keep_alive_interval`
    // without anything else; it also finds peers that have gone.
    virtual std::string_view keep_alive() const = 0;
};

inline constexpr auto keep_alive_interval = std::chrono::seconds(15);
// One write of a stream takes at most about this much of the source at once.
inline constexpr std::size_t stream_write_bytes = std::size_t{64} * 1024;
// The final part of a stream that is ended by the helper's stop must go out
// within this time or is given up: a stream never holds the stop.
inline constexpr auto stream_final_write = std::chrono::seconds(1);

}  // namespace helper::hub
