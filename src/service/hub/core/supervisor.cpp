#include "service/hub/core/supervisor.hpp"

#include "platform/random.hpp"
#include "service/hub/core/output_reader.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

namespace helper::hub {

// What the waiters and readers work on: a handed-over one keeps it alive.
struct Supervisor::Shared {
    Shared(std::function<bool(const std::shared_ptr<CoreRecord>&)> watch, RunId run)
        : slot([this] { hub.core_changed(); }, std::move(watch)),
          hub(
              ring, [this] { return slot.state(); }, run) {}

    LogRing ring;
    CoreSlot slot;
    EventHub hub;
};

namespace {

// Drawn at every start and kept nowhere: no state on disk to lose or share.
RunId new_run_id() {
    if (const auto bits = platform::random_64_bits()) return {*bits};
    // Only where the system has no generator: the start time, unique unless
    // the clock was set back.
    return {static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
}

}  // namespace

Supervisor::Supervisor(LifecycleHooks hooks, WorkPool::Size pool)
    : hooks_(std::move(hooks)),
      shared_(std::make_shared<Shared>([this](const std::shared_ptr<CoreRecord>& record) { return watch(record); },
                                       new_run_id())) {
    pool_.emplace(pool);
}

Supervisor::~Supervisor() { end(); }

EventHub& Supervisor::events() noexcept { return shared_->hub; }

void Supervisor::push_log_line(std::string text, LogSource source) {
    shared_->ring.push(std::move(text), source);
    shared_->hub.log_pushed();
}

std::vector<std::string> Supervisor::log_snapshot() const { return shared_->ring.snapshot(); }

std::shared_ptr<const std::string> Supervisor::shared_log_body() { return shared_->ring.joined(log_body_budget); }

CoreSlotAccess Supervisor::lock_core_slot() { return shared_->slot.lock(); }

std::string Supervisor::stop_core() {
    auto slot = lock_core_slot();
    stop_recorded_core(slot);
    return {};
}

CoreState Supervisor::core_state() const { return shared_->slot.state(); }

void Supervisor::start_thread(std::function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(threads_mutex_);
    // Finished ones are joined as new ones come, so the list stays as long
    // as what runs.
    std::erase_if(threads_, [](Owned& t) {
        if (!t.done->load()) return false;
        t.thread.join();
        return true;
    });
    std::thread thread([body = std::move(body), done] {
        body();
        done->store(true);
    });
    threads_.push_back({std::move(thread), std::move(done)});
}

bool Supervisor::watch(const std::shared_ptr<CoreRecord>& record) {
    // One thread per core, and there is at most one core (plus one being
    // stopped): the wait blocks, so it cannot share the event loops.
    try {
        start_thread([shared = shared_, record] {
            record->reap();
            shared->hub.core_changed();  // if this core is still the recorded one
        });
        return true;
    } catch (const std::system_error&) {
        return false;  // the stop reaps the core itself instead
    }
}

void Supervisor::start_output_reader(platform::UniqueHandle read_end) {
    auto pipe = std::make_shared<platform::UniqueHandle>(std::move(read_end));
    try {
        start_thread([shared = shared_, pipe] { read_core_output(std::move(*pipe), shared->ring, shared->hub); });
    } catch (const std::system_error& e) {
        // The core runs and is recorded, and the helper stays useful without
        // this capture, so it goes on serving and says why the log stays
        // silent. The read end closes here: the core's later writes to
        // standard error fail.
        pipe->reset();
        push_log_line("cannot capture the core's output: " + e.code().message(), LogSource::launch);
    }
}

namespace {

[[noreturn]] void exit_helper(const std::function<void()>& before_exit) {
    // A core created but not yet resumed would be left suspended for good.
    platform::stop_creating_processes();
    if (before_exit) before_exit();
    std::fflush(stdout);
    platform::end_process(0);
}

}  // namespace

void Supervisor::start_exit_thread() {
    {
        std::lock_guard lock(threads_mutex_);
        if (exit_thread_.joinable()) return;
        try {
            exit_thread_ = std::thread([before_exit = hooks_.before_exit] {
                // The reply must get out first; a short sleep may wake early, so loop.
                using clock = std::chrono::steady_clock;
                const auto until = clock::now() + std::chrono::milliseconds(100);
                for (auto now = clock::now(); now < until; now = clock::now()) std::this_thread::sleep_for(until - now);
                exit_helper(before_exit);
            });
            return;
        } catch (const std::system_error&) {
            // Ends below, at once.
        }
    }
    // A helper that cannot create a thread cannot go on either; it does what
    // was asked at once, and the client sees the connection close unanswered.
    // Outside the list's lock: the hook reports to the service manager.
    exit_helper(hooks_.before_exit);
}

Supervisor::Ended Supervisor::end() {
    pool_.reset();
    std::vector<Owned> threads;
    std::thread exit_thread;
    {
        std::lock_guard lock(threads_mutex_);
        threads.swap(threads_);
        exit_thread = std::move(exit_thread_);
    }
    if (exit_thread.joinable()) exit_thread.join();  // does not return: it ends the process
    Ended ended;
    for (Owned& t : threads) {
        if (t.done->load()) {
            t.thread.join();
            ++ended.joined;
        } else {
            t.thread.detach();
            ++ended.handed_over;
        }
    }
    return ended;
}

std::size_t Supervisor::threads_running() const {
    std::lock_guard lock(threads_mutex_);
    std::size_t running = 0;
    for (const Owned& t : threads_) running += t.done->load() ? 0 : 1;
    return running;
}

}  // namespace helper::hub
