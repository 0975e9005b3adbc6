#include "service/hub/core/event_hub.hpp"

#include "service/hub/core/core_end.hpp"
#include "service/hub/core/json_text.hpp"
#include "service/hub/core/sse_event.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

namespace helper::hub {

std::string core_event_data(const CoreState& state) {
    switch (state.phase) {
    case CoreState::Phase::none: return R"({"state":"none"})";
    case CoreState::Phase::running: return R"({"state":"running","pid":)" + std::to_string(state.pid) + "}";
    case CoreState::Phase::restarting:
        return R"({"state":"restarting","in_ms":)" + std::to_string(state.restart_in.count()) + R"(,"restarts":)" +
               std::to_string(state.restarts) + "}";
    case CoreState::Phase::failed: return R"({"state":"failed","restarts":)" + std::to_string(state.restarts) + "}";
    case CoreState::Phase::exited: break;
    }
    std::string data = R"({"state":"exited","pid":)" + std::to_string(state.pid);
    if (state.exit_code) data += R"(,"exit_code":)" + std::to_string(*state.exit_code);
    return data + "}";
}

namespace {

std::string id_prefix_of(RunId run) {
    std::string prefix(16, '0');
    for (std::size_t i = 0; i < 16; ++i) prefix[15 - i] = "0123456789abcdef"[(run.bits >> (4 * i)) & 0xf];
    return prefix + '-';
}

// An entry number as an EventSource client sends it back: decimal digits
// only, and few of them, so a long header is rejected before it is scanned.
std::optional<std::uint64_t> parse_entry_number(std::string_view text) {
    std::uint64_t n = 0;
    if (text.empty() || text.size() > 20 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

class Watcher final : public ReplyStream {
public:
    Watcher(EventHub& hub, std::optional<std::string> user, std::uint64_t after, bool unknown_id,
            std::uint64_t core_index, std::string first_core, bool ending, LogFormat format)
        : hub_(hub),
          user_(std::move(user)),
          format_(format),
          last_entry_(after),
          unknown_id_(unknown_id),
          core_index_(core_index),
          first_core_(std::move(first_core)),
          id_(hub.id_prefix_),
          ending_(ending) {
        id_.reserve(id_.size() + 20);
    }
    ~Watcher() override { hub_.remove(this); }

    const std::optional<std::string>& user() const noexcept { return user_; }

    void on_ready(std::function<void()> wake) override {
        std::lock_guard lock(wake_mutex_);
        wake_ = std::move(wake);
    }

    bool next(std::string& out, std::size_t max_bytes) override {
        // Cleared first: a push from here on wakes the stream again.
        pending_.store(false);
        if (finished_) return false;
        if (ending_.load()) {
            append_sse_event(out, "end", std::nullopt, stream_end_text);
            finished_ = true;
            return false;
        }
        if (!first_core_.empty()) {
            append_sse_event(out, "core", std::nullopt, first_core_);
            first_core_.clear();
        }
        // Entries first, then the state changes: a change that happened after
        // the last of these entries waits for the entries before it.
        const LogRing::Numbered log = hub_.ring_.entries_after(last_entry_, max_bytes);
        const std::vector<EventHub::CoreEvent> core = hub_.core_events_from(core_index_);
        if (unknown_id_) {
            // Whatever the client saw came from another run (or nowhere): it
            // gets the whole ring, and an id of this run to resume after.
            unknown_id_ = false;
            last_entry_ = log.first - 1;
            append_sse_event(out, "gap", id(last_entry_), unknown_gap_text);
        }
        // Entries the ring no longer holds, before the first it gives or
        // between two it gives (a launch entry can go from among the core's).
        lagging_ = false;
        const auto lost_before = [&](std::uint64_t number) {
            if (number <= last_entry_ + 1) return;
            append_sse_event(out, "gap", id(number - 1), std::to_string(number - 1 - last_entry_));
            last_entry_ = number - 1;
            lagging_ = true;
        };
        std::size_t c = 0;
        const auto changes_up_to = [&](std::uint64_t entry) {
            for (; c < core.size() && core[c].after_entry <= entry; ++c) {
                append_sse_event(out, "core", std::nullopt, core[c].data);
                core_index_ = core[c].index + 1;
            }
        };
        if (log.entries.empty()) lost_before(log.first);
        for (const LogRing::Entry& entry : log.entries) {
            // The ring measured the texts; their JSON may be several times larger.
            if (format_ == LogFormat::json && entry.number > log.entries.front().number && out.size() >= max_bytes)
                break;
            lost_before(entry.number);
            changes_up_to(entry.number - 1);
            std::string_view text = *entry.text;
            if (text.ends_with('\n')) text.remove_suffix(1);
            append_sse_event(out, "log", id(entry.number), data_of(text, entry.origin));
            last_entry_ = entry.number;
        }
        changes_up_to(last_entry_);
        return true;
    }

    void end() override {
        ending_.store(true);
        wake();
    }

    std::string_view keep_alive() const override { return sse_keep_alive; }

    std::chrono::steady_clock::duration pause() const override {
        return lagging_ ? std::chrono::steady_clock::duration(lagging_watcher_pause)
                        : std::chrono::steady_clock::duration::zero();
    }

    // From the hub, under its lock: wakes the stream unless it is awake already.
    void notify() {
        if (!pending_.exchange(true)) wake();
    }

private:
    // The `log` event's data, valid until the next call.
    std::string_view data_of(std::string_view text, const EntryOrigin& origin) {
        if (format_ == LogFormat::text) return text;
        data_.clear();
        JsonWriter json(data_);
        json.begin_object().key("text").string(text);
        json.key("time").string(rfc3339_utc_ms(
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::milliseconds(origin.time_ms)))));
        json.key("run");
        if (origin.run != 0) json.number(origin.run);
        else json.null();
        json.key("pid");
        if (origin.pid != 0) json.number(std::uint64_t{origin.pid});
        else json.null();
        json.end_object();
        return data_;
    }

    // This run's id of an entry, valid until the next call.
    std::string_view id(std::uint64_t entry) {
        char digits[20];
        const auto end = std::to_chars(digits, digits + sizeof digits, entry).ptr;
        id_.resize(hub_.id_prefix_.size());
        id_.append(digits, end);
        return id_;
    }

    void wake() {
        std::lock_guard lock(wake_mutex_);
        if (wake_) wake_();
    }

    EventHub& hub_;
    const std::optional<std::string> user_;  // whose place it takes
    const LogFormat format_;
    // Touched by next() and pause() only, on the stream's own thread.
    std::uint64_t last_entry_;
    bool unknown_id_;  // it resumed with an id this run never issued: not yet told
    std::uint64_t core_index_;
    std::string first_core_;
    std::string id_;
    std::string data_;
    bool finished_ = false;
    bool lagging_ = false;  // the last part told of lost entries
    std::atomic<bool> pending_{false};
    std::atomic<bool> ending_;
    std::mutex wake_mutex_;
    std::function<void()> wake_;
};

EventHub::EventHub(LogRing& ring, std::function<CoreState()> core_state, RunId run)
    : ring_(ring), core_state_(std::move(core_state)), id_prefix_(id_prefix_of(run)) {}

std::shared_ptr<ReplyStream> EventHub::watch(std::optional<std::string_view> last_event_id,
                                             const std::optional<std::string>& user, LogFormat format) {
    std::lock_guard lock(mutex_);
    if (watchers_.size() >= max_watchers) return nullptr;
    const auto of_user = watchers_of_user_.find(user);
    if (of_user != watchers_of_user_.end() && of_user->second >= max_watchers_per_user) return nullptr;
    const std::uint64_t newest = ring_.newest_number();
    std::uint64_t after = ring_.oldest_number() - 1;
    // An id this run never issued (an earlier run's, one ahead of the newest,
    // or made up) starts at the ring's oldest entry: nothing can be said about
    // what its client has seen. An empty one is no id: clients send none then.
    bool unknown_id = false;
    if (last_event_id && !last_event_id->empty()) {
        const auto seen = last_event_id->starts_with(id_prefix_)
                              ? parse_entry_number(last_event_id->substr(id_prefix_.size()))
                              : std::nullopt;
        if (seen && *seen <= newest) after = *seen;
        else unknown_id = true;
    }
    std::string first_core = last_state_.phase == CoreState::Phase::none ? "" : core_event_data(last_state_);
    auto w = std::make_shared<Watcher>(*this, user, after, unknown_id, next_core_index_, std::move(first_core), ended_,
                                       format);
    watchers_.push_back(w.get());
    ++watchers_of_user_[user];
    return w;
}

void EventHub::remove(Watcher* w) {
    std::lock_guard lock(mutex_);
    std::erase(watchers_, w);
    const auto of_user = watchers_of_user_.find(w->user());
    if (--of_user->second == 0) watchers_of_user_.erase(of_user);
}

std::size_t EventHub::watchers() const {
    std::lock_guard lock(mutex_);
    return watchers_.size();
}

void EventHub::log_pushed() {
    std::lock_guard lock(mutex_);
    for (Watcher* w : watchers_) w->notify();
}

void EventHub::core_changed() {
    std::lock_guard lock(mutex_);
    // Under the lock: changes reported from two threads are recorded in the
    // order of the states they read.
    const CoreState state = core_state_();
    if (state == last_state_) return;
    const auto record = [&](const CoreState& s) {
        core_events_.push_back({next_core_index_++, ring_.newest_number(), core_event_data(s)});
        if (core_events_.size() > core_event_history) core_events_.pop_front();
    };
    // A core that ended before its launch was reported was still launched.
    if (state.phase != CoreState::Phase::none && state.phase != CoreState::Phase::running &&
        last_state_.pid != state.pid) {
        CoreState launched;
        launched.phase = CoreState::Phase::running;
        launched.pid = state.pid;
        record(launched);
    }
    last_state_ = state;
    record(state);
    for (Watcher* w : watchers_) w->notify();
}

void EventHub::end_all() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (Watcher* w : watchers_) w->end();
}

std::vector<EventHub::CoreEvent> EventHub::core_events_from(std::uint64_t index) const {
    std::vector<CoreEvent> out;
    if (index >= next_core_index_.load()) return out;
    std::lock_guard lock(mutex_);
    for (const CoreEvent& e : core_events_)
        if (e.index >= index) out.push_back(e);
    return out;
}

}  // namespace helper::hub
