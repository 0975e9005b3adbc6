/*
 * Decides, after each end of a run, whether another follows and after what pause, and waits out
 * that pause on a thread of its own. A start request opens a generation, a launch ties its run to
 * it, and that run's end either arms the timer or closes the policy. When the timer fires, the
 * callback hands back the generation it was armed for, so a restart overtaken by a newer start or
 * a stop can be told by its number.
 */
#include "service/hub/core/restart_policy.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace helper::hub {

std::string_view restart_mode_name(RestartMode mode) {
    switch (mode) {
    case RestartMode::no: return "no";
    case RestartMode::on_failure: return "on-failure";
    case RestartMode::always: return "always";
    }
    return "no";
}

RestartPolicy::RestartPolicy(RestartTimer& timer, Clock clock, Restart restart)
    : timer_(timer), clock_(std::move(clock)), restart_(std::move(restart)) {}

std::uint64_t RestartPolicy::begin(RestartMode mode) {
    std::lock_guard lock(mutex_);
    timer_.cancel();
    mode_ = mode;
    run_ = 0;
    next_backoff_ = initial_backoff;
    quick_runs_ = 0;
    status_ = {};
    // Cancelling cannot recall a callback that is already firing; the new number makes its
    // generation stale.
    return ++generation_;
}

void RestartPolicy::cancel() {
    std::lock_guard lock(mutex_);
    timer_.cancel();
    mode_ = RestartMode::no;
    run_ = 0;
    status_ = {};
    ++generation_;
}

bool RestartPolicy::current(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return generation == generation_;
}

bool RestartPolicy::launched(std::uint64_t generation, std::uint64_t run) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    run_ = run;
    run_began_ = clock_();
    status_.phase = Status::Phase::idle;
    return true;
}

RestartPolicy::Status RestartPolicy::ended(std::uint64_t run, End end) {
    std::lock_guard lock(mutex_);
    // Zero means no run is recorded, so it must not match; clearing run_ below makes a second
    // report of the same end change nothing.
    if (run == 0 || run != run_) return status_;
    run_ = 0;
    const bool wanted =
        !end.asked && (mode_ == RestartMode::always || (mode_ == RestartMode::on_failure && end.failed));
    if (!wanted) {
        mode_ = RestartMode::no;
        return status_;
    }
    const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - run_began_);
    if (lasted >= stable_run) next_backoff_ = initial_backoff;
    // A run of 30 s clears this count but leaves the grown pause; only stable_run resets that.
    quick_runs_ = lasted < quick_run ? quick_runs_ + 1 : 0;
    status_.run = run;
    // Five quick runs from a fresh policy: pauses of 1, 2, 4 and 8 s, then failed at the fifth end
    // with restarts at 4.
    if (quick_runs_ >= quick_runs_to_fail) {
        mode_ = RestartMode::no;
        status_.phase = Status::Phase::failed;
        status_.in = std::chrono::milliseconds{0};
        status_.due = {};
        return status_;
    }
    status_.phase = Status::Phase::restarting;
    status_.in = next_backoff_;
    status_.due = clock_() + status_.in;
    ++status_.restarts;
    next_backoff_ = std::min(next_backoff_ * 2, max_backoff);
    try {
        // The generation is copied now, as the callback runs later without this lock.
        timer_.arm(status_.in, [this, generation = generation_] { restart_(generation); });
    } catch (const std::system_error&) {
        // No thread to wait on: the restart will not come, so say so.
        mode_ = RestartMode::no;
        status_.phase = Status::Phase::failed;
        status_.in = std::chrono::milliseconds{0};
        status_.due = {};
    }
    return status_;
}

void RestartPolicy::give_up(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    mode_ = RestartMode::no;
    status_.phase = Status::Phase::failed;
    status_.in = std::chrono::milliseconds{0};
    status_.due = {};
}

RestartPolicy::Status RestartPolicy::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void ThreadRestartTimer::arm(std::chrono::milliseconds delay, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    if (ending_) return;
    // Made before anything is armed, so a throw leaves the timer unchanged.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    fire_ = std::move(fire);
    due_ = std::chrono::steady_clock::now() + delay;
    changed_.notify_all();
}

void ThreadRestartTimer::cancel() {
    std::lock_guard lock(mutex_);
    fire_ = nullptr;
    changed_.notify_all();
}

void ThreadRestartTimer::end() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        fire_ = nullptr;
        thread = std::move(thread_);
        changed_.notify_all();
    }
    // Joined outside the lock, which run() needs to see ending_ and return.
    if (thread.joinable()) thread.join();
}

void ThreadRestartTimer::run() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        if (!fire_) {
            changed_.wait(lock);
            continue;
        }
        // Steady time: a clock set back must not hold a restart for hours.
        if (changed_.wait_until(lock, due_) != std::cv_status::timeout) continue;
        // The lock was free during the wait, so a cancel or a later due time may have come in just
        // at the timeout.
        if (!fire_ || std::chrono::steady_clock::now() < due_) continue;
        std::function<void()> fire = std::exchange(fire_, nullptr);
        // The callback may arm or cancel this timer, which would deadlock under the lock.
        lock.unlock();
        fire();
        lock.lock();
    }
}

}  // namespace helper::hub
