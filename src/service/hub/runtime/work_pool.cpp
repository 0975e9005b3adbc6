#include "service/hub/runtime/work_pool.hpp"

#include "platform/cpu_count.hpp"
#include "platform/process.hpp"
#include "platform/system_log.hpp"
#include "platform/thread_priority.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

namespace helper::hub {

thread_local WorkPool::Queue* WorkPool::current_queue_ = nullptr;

namespace {

// A job that throws has left its work half done (a slot held, a reply never
// posted), so the helper cannot go on; it says why, once, and ends.
[[noreturn]] void job_failed(std::string_view what) {
    platform::write_diagnostic(platform::Diagnostic::worker_thread,
                               "helper: a worker thread's job failed: " + std::string(what));
    platform::end_process(1);
}

void run_job(const std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        job_failed(e.what());
    } catch (...) {
        job_failed("unknown exception");
    }
}

}  // namespace

WorkPool::Size WorkPool::for_this_machine() { return {std::min(platform::usable_cpus(), 4u), 1}; }

WorkPool::WorkPool(Size size) {
    threads_.reserve(size.hashing + size.core);
    auto spawn = [this](Queue& q, bool lowered) {
        try {
            threads_.emplace_back([this, &q, lowered] {
                if (lowered) platform::lower_current_thread_priority();
                run(q);
            });
        } catch (const std::system_error& e) {
            platform::write_diagnostic(platform::Diagnostic::worker_thread,
                                       std::string("helper: cannot create a worker thread: ") + e.what());
            platform::end_process(1);
        }
    };
    for (unsigned i = 0; i < size.hashing; ++i) spawn(hashing_, true);
    for (unsigned i = 0; i < size.core; ++i) spawn(core_, false);
}

WorkPool::~WorkPool() {
    for (Queue* q : {&hashing_, &core_}) {
        std::lock_guard lock(q->mutex);
        q->closing = true;
        q->ready.notify_all();
    }
    for (auto& t : threads_) t.join();
    for (auto& fn : when_idle_) fn();
}

void WorkPool::post(Lane lane, std::function<void()> job) {
    {
        std::lock_guard lock(idle_mutex_);
        ++in_flight_;
    }
    Queue& q = queue(lane);
    std::lock_guard lock(q.mutex);
    q.jobs.push_back(std::move(job));
    q.ready.notify_one();
}

void WorkPool::run(Queue& q) {
    current_queue_ = &q;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(q.mutex);
            q.ready.wait(lock, [&] { return q.closing || !q.jobs.empty(); });
            if (q.jobs.empty()) return;
            job = std::move(q.jobs.front());
            q.jobs.pop_front();
        }
        run_job(job);
        job = nullptr;  // what it holds goes before the pool can count as idle
        std::vector<std::function<void()>> idle;
        {
            std::lock_guard lock(idle_mutex_);
            if (--in_flight_ == 0) idle.swap(when_idle_);
        }
        for (auto& fn : idle) fn();
    }
}

void WorkPool::when_idle(std::function<void()> fn) {
    {
        std::lock_guard lock(idle_mutex_);
        if (in_flight_ != 0) {
            when_idle_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

}  // namespace helper::hub
