#pragma once

// What the helper does when a core it did not ask to end has ended: nothing,
// or start it again after a pause that grows while the core keeps failing.
//
// Bounds: the first pause is initial_backoff, each next one twice the last, at
// most max_backoff; a run that lasted stable_run starts the pauses over; after
// quick_runs_to_fail runs in a row that each ended within quick_run, the
// policy gives up (failed). The policy is one start request's: a new start or
// a stop ends it (a new generation), and a pending restart with it.
//
// Its lock takes its place in the supervisor's lock order beneath the hub's
// (supervisor.hpp); the timer's own lock may be taken while it is held.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace helper::hub {

enum class RestartMode { no, on_failure, always };

// As a start document names it: "no", "on-failure", "always".
std::string_view restart_mode_name(RestartMode mode);

inline constexpr std::chrono::milliseconds initial_backoff{1000};
inline constexpr std::chrono::milliseconds max_backoff{60'000};
inline constexpr std::chrono::milliseconds stable_run{60'000};
inline constexpr std::chrono::milliseconds quick_run{10'000};
inline constexpr unsigned quick_runs_to_fail = 5;

// Fires one callback after a delay; arming again replaces what was armed.
class RestartTimer {
public:
    virtual ~RestartTimer() = default;
    virtual void arm(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // What was armed does not fire (unless it is firing already).
    virtual void cancel() = 0;
};

class RestartPolicy {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Called by the timer when a restart is due, with the generation it is for.
    using Restart = std::function<void(std::uint64_t generation)>;

    struct Status {
        enum class Phase { idle, restarting, failed };
        Phase phase = Phase::idle;
        std::chrono::milliseconds in{0};              // restarting: the pause before the restart
        std::chrono::steady_clock::time_point due{};  // restarting: the clock's time of the restart
        unsigned restarts = 0;                        // restarts made or pending under this policy
        std::uint64_t run = 0;                        // the run whose end set the phase

        bool operator==(const Status&) const = default;
    };

    struct End {
        bool asked = false;   // a stop, a replacement, the helper's end
        bool failed = false;  // a non-zero code or a signal
    };

    RestartPolicy(RestartTimer& timer, Clock clock, Restart restart);

    // A start request that passed verification: ends the former policy and
    // its pending restart. The new generation, which its runs are launched under.
    std::uint64_t begin(RestartMode mode);
    // A stop or the helper's end: no policy from here on.
    void cancel();
    bool current(std::uint64_t generation) const;
    // A run of `generation` began now; false when that policy has ended.
    bool launched(std::uint64_t generation, std::uint64_t run);
    // Run `run` ended: decides, arms the timer when a restart is due, and
    // returns the status. The end of a run that is not the policy's latest
    // changes nothing.
    Status ended(std::uint64_t run, End end);
    // The file no longer passes: the policy ends as failed.
    void give_up(std::uint64_t generation);
    Status status() const;

private:
    RestartTimer& timer_;
    Clock clock_;
    Restart restart_;
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    RestartMode mode_ = RestartMode::no;
    std::uint64_t run_ = 0;  // the latest run launched under this generation; 0: none
    std::chrono::steady_clock::time_point run_began_;
    std::chrono::milliseconds next_backoff_ = initial_backoff;
    unsigned quick_runs_ = 0;
    Status status_;
};

// The production timer: one thread that sleeps until what is armed is due and
// fires it, without its lock. Its end waits for a firing to finish. Arming
// throws std::system_error when its thread cannot be made.
class ThreadRestartTimer final : public RestartTimer {
public:
    ThreadRestartTimer() = default;
    ~ThreadRestartTimer() override { end(); }
    ThreadRestartTimer(const ThreadRestartTimer&) = delete;
    ThreadRestartTimer& operator=(const ThreadRestartTimer&) = delete;

    void arm(std::chrono::milliseconds delay, std::function<void()> fire) override;
    void cancel() override;
    // Cancels and joins the thread; nothing fires after it returns.
    void end();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> fire_;  // armed when set
    std::chrono::steady_clock::time_point due_;
    bool ending_ = false;
    std::thread thread_;  // started at the first arm
};

}  // namespace helper::hub
