#pragma once

// The event stream's source: the core's log entries and its state changes,
// handed to watchers that each read at their own pace.
//
// A watcher holds no queue: it remembers the number of the last entry it has
// sent and takes the next ones from the log ring when its connection can
// write. One that falls behind by more than the ring finds its next entry
// gone and is told how many it lost (a `gap`), so a watcher never makes the
// helper hold more than the ring, and a push never waits for one: it only
// wakes the watchers that are not awake already.
//
// Its lock's place in the lock order: supervisor.hpp.

#include "service/hub/core/core_slot.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/runtime/reply_stream.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper::hub {

// Concurrent watchers, and of them those of one user (the peer's, or all
// peers whose user is unknown together); beyond either a request is answered 503.
inline constexpr std::size_t max_watchers = 64;
inline constexpr std::size_t max_watchers_per_user = 8;
inline constexpr unsigned watchers_retry_after_seconds = 5;
inline constexpr std::string_view watchers_busy_text =
    "Service unavailable: too many event streams are open; retry later";
// A watcher that has lost entries takes its next ones no sooner than this:
// while the core writes faster than a watcher is sent, the watcher costs the
// helper a few writes a second, not as many as its peer can read, and the
// output reader keeps the processor.
inline constexpr auto lagging_watcher_pause = std::chrono::milliseconds(10);
// Core state changes a watcher that is behind may still catch up on; an older
// one is passed over (the newer ones tell the state).
inline constexpr std::size_t core_event_history = 16;
// The data of the final event.
inline constexpr std::string_view stream_end_text = "the helper is stopping";
// The data of the `gap` before the ring of a watcher that resumes with an id
// this run never issued: how many entries it missed is not known.
inline constexpr std::string_view unknown_gap_text = "unknown";

// What names this run of the helper in every event id, "<run>-<entry>": the
// run as 16 lowercase hex digits. Chosen once per start by the hub's owner,
// so that an id of an earlier run never reads as one of this run's entries.
struct RunId {
    std::uint64_t bits = 0;
};

// The data of a `core` event: the core's state as the ping header fields tell it.
std::string core_event_data(const CoreState& state);

// How a `log` event carries its entry: the text alone, or a JSON object of
// the text, the time it was read (RFC 3339, UTC, ms), its run and its pid.
enum class LogFormat { text, json };

class Watcher;

class EventHub {
public:
    EventHub(LogRing& ring, std::function<CoreState()> core_state, RunId run);
    EventHub(const EventHub&) = delete;
    EventHub& operator=(const EventHub&) = delete;

    // A new watcher for `user` (none: unknown), or null when max_watchers are
    // open, or max_watchers_per_user of that user's. It starts after
    // `last_event_id`, an id of this run that it has seen; without one (or an
    // empty one), at the oldest entry of the ring; with one this run never
    // issued, at the oldest entry too, after a `gap` that says so.
    std::shared_ptr<ReplyStream> watch(std::optional<std::string_view> last_event_id,
                                       const std::optional<std::string>& user = std::nullopt,
                                       LogFormat format = LogFormat::text);
    // After every push to the ring.
    void log_pushed();
    // After every change of what core_state() tells.
    void core_changed();
    // Every watcher, and any opened from now on, sends its final event.
    void end_all();
    std::size_t watchers() const;
    // The run part of every id: 16 lowercase hex digits.
    std::string_view run_epoch() const { return std::string_view(id_prefix_).substr(0, id_prefix_.size() - 1); }

private:
    friend class Watcher;
    struct CoreEvent {
        std::uint64_t index;
        std::uint64_t after_entry;  // the newest entry when it happened: it follows that one
        std::string data;
    };
    std::vector<CoreEvent> core_events_from(std::uint64_t index) const;
    void remove(Watcher* w);

    LogRing& ring_;
    std::function<CoreState()> core_state_;
    // "<run>-": how every id of this run begins. Set once, read without the lock.
    const std::string id_prefix_;
    mutable std::mutex mutex_;
    std::vector<Watcher*> watchers_;
    // Open watchers by user, the unknown ones under none; a user with none has no entry.
    std::map<std::optional<std::string>, std::size_t> watchers_of_user_;
    std::deque<CoreEvent> core_events_;
    // Written under the lock; read without it by watchers that only ask
    // whether anything is new, which is every wake while the core writes.
    std::atomic<std::uint64_t> next_core_index_ = 0;
    CoreState last_state_;
    bool ended_ = false;
};

}  // namespace helper::hub
