#pragma once

// The core slot: the one process-wide place that records the launched core.
// Lock order: the core slot lock, then the event hub's lock, then the lock of
// the slot's view, then a core record's own lock or the log ring lock; never
// the other way round. A
// core record's lock and the view's lock are held only to copy or set a few
// fields, so ping never waits for a stop or a launch.

#include "platform/process.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace helper::hub {

// One launched core and how it ended. A thread of its own (the core's waiter)
// blocks until the process ends, reaps it and records its exit code, so an
// ended core never lingers as a zombie and its state is known at once.
class CoreRecord {
public:
    explicit CoreRecord(platform::ChildProcess process) : process_(std::move(process)) {}

    std::uint32_t id() const noexcept { return process_.id(); }
    // Asks the system to end the process; it reaches this core and no other.
    void terminate() noexcept { process_.terminate(); }
    // nullopt while the process runs; once it has been reaped, its exit code
    // (nullopt inside when the system gave none).
    std::optional<std::optional<std::uint32_t>> ended() const;
    // Blocks until the process has ended and been reaped; its exit code.
    std::optional<std::uint32_t> wait_for_end();

    // Starts the waiter. Without one (no thread could be made), wait_for_end()
    // reaps the process itself and the core reads as running until then.
    void start_waiter(const std::shared_ptr<CoreRecord>& self);

private:
    void record_end(const boost::system::result<std::uint32_t, platform::OsError>& waited);

    platform::ChildProcess process_;  // terminate() and the waiter's wait() may overlap
    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool watched_ = false;
    bool ended_ = false;
    std::optional<std::uint32_t> exit_code_;
};

// What a client is told of the core: no record, a running core, or an ended one.
struct CoreState {
    enum class Phase { none, running, exited };
    Phase phase = Phase::none;
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> exit_code;  // for `exited`, when known
};

// Exclusive access to the slot, held until destroyed.
class CoreSlotAccess {
public:
    // The recorded core, if any.
    const std::shared_ptr<CoreRecord>& record() const noexcept;
    // Records a newly created core and starts its waiter. The slot must be empty.
    void store(platform::ChildProcess process);
    // Takes the record out; the slot is empty from here on.
    std::shared_ptr<CoreRecord> take();

private:
    friend CoreSlotAccess lock_core_slot();
    explicit CoreSlotAccess(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}

    std::unique_lock<std::mutex> lock_;
};

CoreSlotAccess lock_core_slot();

// With the slot held: terminates the recorded core (exit code 1), waits until
// it has ended and empties the slot. A core that has already ended is not
// signalled. Failures are ignored.
void stop_recorded_core(CoreSlotAccess& slot);

// Stops the recorded core, if any, and returns the (always empty) reply text.
std::string stop_core();

// The recorded core's state, without waiting for the slot lock.
CoreState core_state();

}  // namespace helper::hub
