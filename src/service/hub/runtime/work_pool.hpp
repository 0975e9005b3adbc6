#pragma once

// Threads for handlers that may block for long (hashing a file, waiting for
// a core to end), all created before the first request: no request ever
// creates a thread, so none can fail for want of one.

#include "service/hub/runtime/lane.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace helper::hub {

class WorkPool {
public:
    struct Size {
        unsigned hashing;
        unsigned core;
    };
    // One hashing thread per CPU the process may use, at most 4: hashing is
    // CPU-bound, so more would only share the same CPUs, and more than 4
    // starts at once is not what a control API sees. One core thread: its
    // work takes the core slot lock in turn anyway.
    static Size for_this_machine();

    // All threads start here. One that cannot be created ends the helper:
    // without it, work would queue for ever.
    explicit WorkPool(Size size);
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;
    // Runs what is queued, then joins.
    ~WorkPool();

    // Queued work waits for a thread of its lane; nothing is refused. A job
    // that throws ends the helper with status 1 after one diagnostic line.
    void post(Lane lane, std::function<void()> job);

    // Runs `fn` once no posted job is queued or running, at once when none
    // is (on the caller's thread), else on the thread that finishes the last
    // one, after that job has been destroyed.
    void when_idle(std::function<void()> fn);

    // Runs `fn` on a thread of `lane` and waits for its result (at once when
    // called there already).
    template <class F>
    auto run_on(Lane lane, F fn) -> decltype(fn()) {
        if (current_queue_ == &queue(lane)) return fn();
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        auto shared = std::make_shared<decltype(task)>(std::move(task));
        post(lane, [shared] { (*shared)(); });
        return result.get();
    }

    std::size_t thread_count() const noexcept { return threads_.size(); }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> jobs;
        bool closing = false;
    };
    void run(Queue& queue);
    Queue& queue(Lane lane) noexcept { return lane == Lane::hashing ? hashing_ : core_; }

    static thread_local Queue* current_queue_;
    Queue hashing_;
    Queue core_;
    std::mutex idle_mutex_;
    std::size_t in_flight_ = 0;  // posted and not yet destroyed
    std::vector<std::function<void()>> when_idle_;
    std::vector<std::thread> threads_;
};

}  // namespace helper::hub
