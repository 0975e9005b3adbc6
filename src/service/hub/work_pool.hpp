#pragma once

// Threads for handlers that may block for long (hashing a file, waiting for
// a core to end), all created before the first request: no request ever
// creates a thread, so none can fail for want of one.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace helper::hub {

class WorkPool {
public:
    // Starts hash; stops only wait for a process. Stops have a lane of their
    // own so that a stop never queues behind hashing.
    enum class Lane { hashing, stop };

    struct Size {
        unsigned hashing;  // threads, at lowered priority
        unsigned stop;
    };
    // One hashing thread per logical processor: hashing is CPU-bound, and
    // more would only share the same cores. One stop thread: stops take the
    // core slot lock in turn anyway.
    static Size for_this_machine();

    // All threads start here. One that cannot be created ends the helper:
    // without it, work would queue for ever.
    explicit WorkPool(Size size);
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;
    // Runs what is queued, then joins. The helper's own pool is never destroyed.
    ~WorkPool();

    // Queued work waits for a thread of its lane; nothing is refused.
    void post(Lane lane, std::function<void()> job);

    std::size_t thread_count() const noexcept { return threads_.size(); }

private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> jobs;
        bool closing = false;
    };
    void run(Queue& queue);
    Queue& queue(Lane lane) noexcept { return lane == Lane::hashing ? hashing_ : stop_; }

    Queue hashing_;
    Queue stop_;
    std::vector<std::thread> threads_;
};

// The helper's pool, created on first use and kept until the process ends.
WorkPool& blocking_pool();

}  // namespace helper::hub
