#include "service/hub/core/output_sink.hpp"

#include "platform/thread_priority.hpp"

#include <chrono>
#include <utility>

namespace helper::hub {
namespace {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

OutputSink::OutputSink(std::unique_ptr<platform::CoreLog> log) : log_(std::move(log)), thread_([this] { drain(); }) {}

OutputSink::~OutputSink() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool OutputSink::line(std::string_view text, std::int64_t unix_ms, std::uint32_t pid, std::uint64_t run) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (lines_ == max_lines || bytes_ + text.size() > max_bytes) {
            ++unreported_;
            ++dropped_;
            dropped_pid_ = pid;
            dropped_run_ = run;
            return false;
        }
        first = queue_.empty();
        queue_.push_back({false, platform::CoreEvent::lines_dropped, platform::Severity::information, std::string(text),
                          unix_ms, pid, run});
        ++lines_;
        bytes_ += text.size();
    }
    // The log thread sleeps only on an empty queue: one wake per batch, not per line.
    if (first) wake_.notify_one();
    return true;
}

bool OutputSink::event(platform::CoreEvent kind, platform::Severity severity, std::string text, std::uint32_t pid,
                       std::uint64_t run) {
    {
        std::lock_guard lock(mutex_);
        if (events_ == max_events) {
            ++unreported_;
            ++dropped_;
            return false;
        }
        queue_.push_back({true, kind, severity, std::move(text), now_ms(), pid, run});
        ++events_;
    }
    wake_.notify_one();
    return true;
}

std::uint64_t OutputSink::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void OutputSink::drain() {
    // On a busy machine the reader comes first: the journal loses lines, the
    // ring and the watchers none.
    platform::idle_current_thread_priority();
    std::deque<Entry> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return ending_ || !queue_.empty() || unreported_ != 0; });
        if (ending_) return;
        batch.swap(queue_);
        lines_ = bytes_ = events_ = 0;
        // Told once the queue has been caught up with, so the count covers
        // the whole stall rather than one entry per dropped line.
        const std::uint64_t lost = batch.empty() ? std::exchange(unreported_, 0) : 0;
        const std::uint32_t lost_pid = dropped_pid_;
        const std::uint64_t lost_run = dropped_run_;
        lock.unlock();
        for (const Entry& e : batch) {
            if (e.is_event) {
                log_->event(e.kind, e.severity, e.text, e.unix_ms, e.pid, e.run);
            } else {
                log_->line(e.text, e.unix_ms, e.pid, e.run);
            }
        }
        batch.clear();
        if (lost != 0)
            log_->event(platform::CoreEvent::lines_dropped, platform::Severity::warning,
                        "helper: " + std::to_string(lost) + " lines of the core's output dropped: the log was busy",
                        now_ms(), lost_pid, lost_run);
        lock.lock();
    }
}

}  // namespace helper::hub
