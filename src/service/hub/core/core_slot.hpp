#pragma once

// The core slot: the one place that records the launched core. Its locks
// take their place in the supervisor's lock order (supervisor.hpp).

#include "platform/process.hpp"
#include "service/hub/core/core_end.hpp"
#include "service/hub/core/restart_policy.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace helper::hub {

// What the launch knew of a run.
struct CoreLaunch {
    std::uint64_t run = 0;  // counted from 1 per helper; 0: not counted
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    std::shared_ptr<OutputTail> tail;  // the output reader's, when one reads
    std::string path;                  // as the start gave it; empty for an adopted core
    RestartMode restart = RestartMode::no;
    unsigned restarts = 0;  // the restarts of its policy that led to this run
};

// One launched core and how it ended. A thread of its own (the core's waiter)
// blocks until the process ends, reaps it and records its exit code, so an
// ended core never lingers as a zombie and its state is known at once.
class CoreRecord {
public:
    using Launch = CoreLaunch;

    explicit CoreRecord(platform::ChildProcess process, Launch launch = {})
        : process_(std::move(process)), launch_(std::move(launch)) {}

    const Launch& launch() const noexcept { return launch_; }
    // Before the helper ends the core itself: the end is told as asked for.
    void mark_asked(EndCause cause);
    EndCause asked() const;
    // Once ended: how (nullopt inside when the system gave nothing).
    std::optional<std::optional<platform::ExitStatus>> exit_status() const;

    std::uint32_t id() const noexcept { return process_.id(); }
    // Asks the system to end the process and what it started; it reaches
    // this core's own and no other process, also once the core has ended.
    void terminate() noexcept { process_.terminate(); }
    // After terminate(): until what the core started has ended, where the
    // system tells.
    void wait_for_containment() noexcept { process_.wait_for_containment(); }
    // nullopt while the process runs; once it has been reaped, its exit code
    // (nullopt inside when the system gave none).
    std::optional<std::optional<std::uint32_t>> ended() const;
    // Blocks until the process has ended and been reaped; its exit code.
    std::optional<std::uint32_t> wait_for_end();

    // The waiter's work: blocks until the process ends, reaps it, records it.
    void reap();
    // Once a waiter runs reap(). Without one (no thread could be made),
    // wait_for_end() reaps the process itself and the core reads as running
    // until then.
    void mark_watched();

private:
    void record_end(const boost::system::result<platform::ExitStatus, platform::OsError>& waited);

    platform::ChildProcess process_;  // terminate() and the waiter's wait() may overlap
    const Launch launch_;
    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool watched_ = false;
    bool ended_ = false;
    EndCause asked_ = EndCause::none;
    std::optional<platform::ExitStatus> status_;
};

// What a client is told of the core: no record, a running core, or an ended
// one, which its restart policy may be about to start again or have given up on.
struct CoreState {
    enum class Phase { none, running, exited, restarting, failed };
    Phase phase = Phase::none;
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> exit_code;               // once ended, when known
    std::optional<int> signal;                            // once ended by one (POSIX)
    std::uint64_t run = 0;                                // the record's launch run
    std::chrono::milliseconds restart_in{0};              // restarting
    std::chrono::steady_clock::time_point restart_due{};  // restarting: when
    unsigned restarts = 0;                                // restarting, failed

    bool operator==(const CoreState&) const = default;
};

class CoreSlotAccess;

class CoreSlot {
public:
    // `changed` runs after every change of what state() tells that the slot
    // makes, with the slot lock held; `watch` starts the waiter of a newly
    // recorded core and tells whether it could.
    CoreSlot(std::function<void()> changed, std::function<bool(const std::shared_ptr<CoreRecord>&)> watch)
        : changed_(std::move(changed)), watch_(std::move(watch)) {}
    CoreSlot(const CoreSlot&) = delete;
    CoreSlot& operator=(const CoreSlot&) = delete;

    CoreSlotAccess lock();
    // The recorded core's state, without waiting for the slot lock.
    CoreState state() const { return state_of(view().get()); }
    // The recorded core as state() sees it, for what else its record tells.
    std::shared_ptr<const CoreRecord> view() const;
    static CoreState state_of(const CoreRecord* record);

private:
    friend class CoreSlotAccess;
    void publish();

    std::function<void()> changed_;
    std::function<bool(const std::shared_ptr<CoreRecord>&)> watch_;
    std::mutex mutex_;
    std::shared_ptr<CoreRecord> record_;
    // The same record as seen by state(), under a lock of its own that
    // nobody holds while waiting, so a reader never waits for a stop.
    mutable std::mutex view_mutex_;
    std::shared_ptr<CoreRecord> view_;
};

// Exclusive access to the slot, held until destroyed.
class CoreSlotAccess {
public:
    // The recorded core, if any.
    const std::shared_ptr<CoreRecord>& record() const noexcept { return slot_.record_; }
    // Records a newly created core and starts its waiter. The slot must be empty.
    void store(platform::ChildProcess process, CoreLaunch launch = {});
    // Takes the record out; the slot is empty from here on. Unannounced, the
    // record is still what state() tells until the next store or announce():
    // a restart replaces an ended core without an empty slot in between.
    std::shared_ptr<CoreRecord> take(bool announce = true);
    // Makes state() and the watchers see the slot as it is.
    void announce();

private:
    friend class CoreSlot;
    explicit CoreSlotAccess(CoreSlot& slot) : slot_(slot), lock_(slot.mutex_) {}

    CoreSlot& slot_;
    std::unique_lock<std::mutex> lock_;
};

// With the slot held: terminates the recorded core (exit code 1) and what it
// started, waits until they have ended and empties the slot. Failures are
// ignored. A core still running is told as ended by `cause`. `announce`: as
// for take().
void stop_recorded_core(CoreSlotAccess& slot, EndCause cause, bool announce = true);

}  // namespace helper::hub
