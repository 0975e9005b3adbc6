#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace helper::hub {

inline constexpr std::size_t log_ring_capacity = 100;
// Entries a client's starts may hold at most: however many starts fail, the
// rest of the ring keeps the core's own lines.
inline constexpr std::size_t log_ring_launch_share = 10;

// Who an entry comes from: the core's standard error, or the helper on a
// start (a launch error, or the capture that could not begin).
enum class LogSource { core, launch };

// Who wrote an entry and when it was read: three numbers per slot, kept in
// the slots that are made once.
struct EntryOrigin {
    std::int64_t time_ms = 0;  // the system clock's milliseconds since 1970 (UTC)
    std::uint64_t run = 0;     // the core run it belongs to, counted from 1; 0: none
    std::uint32_t pid = 0;     // the core that wrote it; 0: the helper did (a launch entry)
};

inline std::int64_t unix_time_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The most recent `log_ring_capacity` entries, oldest first, each a pushed text
// and a line feed, of which at most `log_ring_launch_share` come from
// launches: a launch entry beyond them evicts the oldest launch entry, not
// the oldest entry. The slots are made once; a push never grows them. Entries
// are immutable and shared, so that a reader takes them under the lock
// without copying their text there: the output reader's next push never
// waits for a copy.
// The supervisor owns the helper's; tests make their own.
class LogRing {
public:
    LogRing();
    void push(std::string text, LogSource source = LogSource::core, EntryOrigin origin = {});
    std::vector<std::string> snapshot() const;

    // Entries are numbered by their push, from 1, and a number is never used
    // again. The numbers held need not follow each other: a launch entry can
    // go from between two that stay. The entries numbered after `after` that
    // the ring still holds, oldest first, as many as fit in `max_bytes` (at
    // least one); `first` is the number of the first of them (one past the
    // newest when none).
    struct Entry {
        std::uint64_t number = 0;
        std::shared_ptr<const std::string> text;
        EntryOrigin origin;
    };
    struct Numbered {
        std::uint64_t first = 0;
        std::vector<Entry> entries;
    };
    Numbered entries_after(std::uint64_t after, std::size_t max_bytes) const;
    // The number of the newest entry (0 before the first push) and of the oldest held.
    std::uint64_t newest_number() const;
    std::uint64_t oldest_number() const;
    // Both from one look: oldest is newest + 1 while the ring is empty.
    struct Span {
        std::uint64_t oldest = 1;
        std::uint64_t newest = 0;
    };
    Span span() const;

    // The entries joined as the `logs` body, one immutable text shared by every
    // caller until the ring changes, so concurrent replies that are still being
    // written hold one copy, not one each. A body made afresh is refused (null)
    // when it and the bodies still held by earlier callers would exceed
    // `budget` bytes, unless no body is held at all: the ring's own content can
    // always be served once.
    std::shared_ptr<const std::string> joined(std::size_t budget);
    // Bytes of joined bodies that callers still hold.
    std::size_t joined_bytes_held() const { return held_->load(); }

private:
    // Nothing else is locked while it is held (supervisor.hpp).
    struct Slot {
        Entry entry;
        LogSource source = LogSource::core;
    };
    const Slot& at(std::size_t i) const { return slots_[(oldest_ + i) % slots_.size()]; }
    Slot& at(std::size_t i) { return slots_[(oldest_ + i) % slots_.size()]; }
    std::shared_ptr<const std::string> remove_oldest_launch_entry();

    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
    std::size_t launch_count_ = 0;
    std::uint64_t generation_ = 0;  // pushes so far: tells whether `last_` is current
    std::weak_ptr<const std::string> last_;
    std::uint64_t last_generation_ = 0;
    // Shared with the bodies' deleters, which may run after a test's ring is gone.
    std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// Bytes of joined log bodies that replies still being written may hold
// together; beyond it `logs` answers 503 until some of them are done. Room for
// two full rings of 128 KiB lines.
inline constexpr std::size_t log_body_budget = std::size_t{32} * 1024 * 1024;

}  // namespace helper::hub
