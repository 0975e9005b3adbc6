#pragma once

// The supervisor: the core slot, the log ring, the event hub, the work pool
// and every thread these need, owned by one object that the service main
// builds and hands to the routes. Nothing of it is process-wide.
//
// Lock order, for every lock taken here and in what the supervisor owns: a
// lock is taken only while holding none or those above it.
//   1. the core slot lock (a stop, a launch)
//   2. the event hub's lock
//   3. one of: the core slot's view lock, a core record's lock, the log ring's
//      lock, a watcher's wake lock, the thread list's lock, a work pool
//      queue's lock, the end history's lock, an output tail's lock, the
//      relaunch lock, the restart policy's lock. Nothing is taken while one
//      of these is held, but the restart timer's lock beneath the policy's.
// The lock of a start's caller lookup (a launch error's report) is taken
// while none of these is held: the lookup is slow.
// Core record and view locks are held only to copy or set a few fields, so
// ping never waits for a stop or a launch.
//
// Threads and the end. The supervisor starts a waiter per launched core, an
// output reader per launched core and, on shutdown, the exit thread; each is
// a std::thread in its list, counted while it runs. end() takes them down
// in this order, once the server has stopped (nothing posts to the pool):
//   1. the work pool runs what is queued and its threads are joined;
//   2. an exit thread that was started is joined: it ends the process;
//   3. every waiter and reader that has finished is joined. One that still
//      runs cannot be: a waiter lasts as long as its core, which outlives the
//      helper by design, and a reader as long as anyone (a child of the core)
//      holds its pipe's write end. These are handed over: detached, each
//      holding the ring, the slot and the hub it works on, which go with the
//      last of them. end() counts both kinds.

#include "platform/core_file.hpp"
#include "platform/core_log.hpp"
#include "platform/loopback_peer.hpp"
#include "platform/process.hpp"
#include "platform/system_log.hpp"
#include "platform/unique_handle.hpp"
#include "service/hub/core/core_end.hpp"
#include "service/hub/core/core_slot.hpp"
#include "service/hub/core/event_hub.hpp"
#include "service/hub/core/launch.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/restart_policy.hpp"
#include "service/hub/runtime/lifecycle.hpp"
#include "service/hub/runtime/work_pool.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace helper::hub {

class Supervisor {
public:
    // The pool's threads all start here (WorkPool).
    explicit Supervisor(LifecycleHooks hooks = {}, WorkPool::Size pool = WorkPool::for_this_machine());
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    // end(), unless it has run.
    ~Supervisor();

    // Where blocking handlers run; gone after end().
    WorkPool& pool() noexcept { return *pool_; }
    EventHub& events() noexcept;
    const LifecycleHooks& hooks() const noexcept { return hooks_; }

    // Appends `text` and a line feed as the newest entry, evicting as
    // LogRing::push does, and tells the event streams. The entry is the
    // helper's (no pid), read now, of core run `run` (0: none).
    void push_log_line(std::string text, LogSource source = LogSource::core, std::uint64_t run = 0);
    // Copies of every entry, oldest first, taken under the ring's lock.
    std::vector<std::string> log_snapshot() const;
    // The ring's joined body (LogRing::joined with log_body_budget).
    std::shared_ptr<const std::string> shared_log_body();

    CoreSlotAccess lock_core_slot();
    // Stops the recorded core, if any, and returns the (always empty) reply text.
    std::string stop_core();
    // The recorded core's state, without waiting for the slot lock, as its
    // restart policy tells it once it has ended.
    CoreState core_state() const;
    // The last ends of cores, oldest first (EndHistory::kept).
    std::vector<CoreEnd> core_ends() const;

    // What the status document tells, from one look at each part.
    struct Status {
        std::chrono::system_clock::time_point started;  // this helper's
        std::uint16_t port = 0;                         // 0 until it listens
        CoreState core;                                 // as core_state()
        std::optional<CoreLaunch> launch;               // the recorded core's, from the same look
        std::vector<CoreEnd> ends;
        std::uint64_t oldest_entry = 0;  // LogRing::span()
        std::uint64_t newest_entry = 0;
        std::string_view run_epoch;  // EventHub::run_epoch()
        std::size_t watchers = 0;
    };
    Status status() const;
    // The port the control API listens on, once it does.
    void listening(std::uint16_t port);

    // Before serving: records the core that an earlier helper of the service
    // `service` left running (platform::adopt_running_core) as if launched
    // here, and reads on from its standard error where the service manager
    // kept the pipe across the restart. Whether there was one.
    bool adopt_running_core(std::string_view service);

    // Who asked for a start, looked up only for the report of a launch error.
    using Caller = std::function<platform::LoopbackPeer()>;

    // The start flow: verify the file at `path`, then launch it with `command`.
    // Given up (cancelled) when `stop` is requested before the launch. A file
    // that passes ends the former restart policy and begins `restart`'s.
    // An adopted core has none.
    StartOutcome start_core(std::string_view path, const platform::LaunchCommand& command,
                            const std::stop_token& stop = {}, RestartMode restart = RestartMode::no,
                            const Caller& caller = {});
    // The launch flow for a verified file: stops the recorded core and creates
    // the new one from `verified`, all under one hold of the core slot, so that
    // concurrent starts leave exactly one core running, the one recorded.
    StartOutcome launch_core(platform::CoreFile verified, const platform::LaunchCommand& command,
                             const Caller& caller = {});
    // A launch error found before the launch flow: the recorded core is
    // stopped and `error` logged, as for any launch error.
    StartOutcome launch_failed(std::string error, const Caller& caller = {});

    // Starts the thread that ends the helper with status 0 at least 100 ms
    // from now, right after the before_exit hook. Once only; a later call
    // leaves the first one's countdown.
    void start_exit_thread();

    struct Ended {
        std::size_t joined = 0;
        std::size_t handed_over = 0;
    };
    // The end, in the order above. Once; a second call finds nothing to end.
    Ended end();
    // Waiters and readers started and not yet finished.
    std::size_t threads_running() const;

private:
    struct Shared;
    struct Owned {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Throws std::system_error when no thread can be made.
    void start_thread(std::function<void()> body);
    bool watch(const std::shared_ptr<CoreRecord>& record);
    // Every launch error ends here, under the core slot lock: logged, and the
    // client's answer. Its report follows once the lock is let go. `run`: the
    // run the failed launch would have begun.
    StartOutcome launch_error(std::string error, std::uint64_t run);
    // launch_failed without the report.
    StartOutcome fail_launch(std::string error);
    void start_output_reader(platform::UniqueHandle read_end, const std::shared_ptr<OutputTail>& tail,
                             std::uint32_t pid, std::uint64_t run);
    // A start, a restart's failure or a give-up, to the system's log.
    void tell_core_log(platform::CoreEvent kind, platform::Severity severity, std::string text, std::uint32_t pid,
                       std::uint64_t run);
    // The read end of the core's standard error, kept by the service manager
    // so that a restarted helper reads on where this one stopped.
    static constexpr std::string_view core_output_name = "core-stderr";
    // With the slot held, after the recorded core was stopped or replaced.
    static void forget_kept_output();
    RestartPolicy& restart_policy();
    // Launches counted from 1.
    std::uint64_t next_run();
    // A restart the policy of `generation` asked for: the same start again,
    // the file verified again as a start does.
    void restart_core(std::uint64_t generation);
    // launch_core for a generation of the restart policy, its launch error
    // not yet reported; nullopt when that policy ended meanwhile (nothing
    // stopped or launched).
    std::optional<StartOutcome> launch_run(platform::CoreFile verified, const platform::LaunchCommand& command,
                                           std::uint64_t generation, bool restart, RestartMode mode);

    struct Relaunch {
        std::uint64_t generation = 0;
        std::string path;
        platform::LaunchCommand command;
        RestartMode mode = RestartMode::no;
    };

    LifecycleHooks hooks_;
    std::shared_ptr<Shared> shared_;
    std::optional<WorkPool> pool_;
    mutable std::mutex threads_mutex_;
    std::vector<Owned> threads_;
    std::thread exit_thread_;
    std::mutex relaunch_mutex_;
    std::optional<Relaunch> relaunch_;
};

}  // namespace helper::hub
