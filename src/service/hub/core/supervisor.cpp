#include "service/hub/core/supervisor.hpp"

#include "platform/random.hpp"
#include "platform/service_control.hpp"
#include "service/hub/core/core_digest.hpp"
#include "service/hub/core/output_reader.hpp"
#include "service/hub/core/output_sink.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace helper::hub {

namespace {

// Without a system's log, or without a thread for it, the core's output is
// the ring's alone.
std::unique_ptr<OutputSink> open_output_sink() {
    auto log = platform::open_core_log();
    if (!log) return nullptr;
    try {
        return std::make_unique<OutputSink>(std::move(log));
    } catch (const std::system_error&) {
        return nullptr;
    }
}

// The story of an end on one line, for an administrator reading the system's log.
std::string end_story(const CoreEnd& end, std::uint64_t run, const std::vector<std::string>& last) {
    std::string s = "core ended: pid " + std::to_string(end.pid) + ", run " + std::to_string(run);
    if (!end.status) {
        s += ", status unknown";
    } else if (end.status->signal) {
        s += ", signal " + std::to_string(*end.status->signal);
    } else {
        s += ", exit code " + std::to_string(end.status->code);
#ifdef _WIN32
        s += " (" + exit_code_hex(end.status->code) + ")";
#endif
    }
    s += end.asked == EndCause::none ? ", not asked for"
                                     : ", asked for (" + std::string(end_cause_name(end.asked)) + ")";
    s += ", started " + rfc3339_utc_ms(end.started) + ", ended " + rfc3339_utc_ms(end.ended) + ", ran " +
         std::to_string(end.run_time().count()) + " ms";
    if (!last.empty()) {
        s += "; last lines:";
        for (const std::string& line : last) s += " | " + line;
    }
    return s;
}

}  // namespace

// What the waiters and readers work on: a handed-over one keeps it alive.
struct Supervisor::Shared {
    Shared(std::function<bool(const std::shared_ptr<CoreRecord>&)> watch, RunId run, RestartPolicy::Restart restart)
        : slot([this] { hub.core_changed(); }, std::move(watch)),
          hub(
              ring, [this] { return state(); }, run),
          policy(
              timer, [] { return std::chrono::steady_clock::now(); }, std::move(restart)) {}

    // The slot's state; an ended core's as its policy tells it.
    CoreState state() const { return with_policy(slot.state()); }
    CoreState with_policy(CoreState s) const {
        if (s.phase != CoreState::Phase::exited) return s;
        const RestartPolicy::Status p = policy.status();
        if (p.phase == RestartPolicy::Status::Phase::idle || p.run == 0 || p.run != s.run) return s;
        s.phase = p.phase == RestartPolicy::Status::Phase::restarting ? CoreState::Phase::restarting
                                                                      : CoreState::Phase::failed;
        s.restart_in = p.in;
        s.restart_due = p.due;
        s.restarts = p.restarts;
        return s;
    }

    // The waiter's, once its core has been reaped.
    void core_ended(const CoreRecord& record) {
        CoreEnd end;
        end.run = record.launch().run;
        end.pid = record.id();
        if (const auto status = record.exit_status()) end.status = *status;
        end.asked = record.asked();
        if (end.asked == EndCause::none && shutting_down.load()) end.asked = EndCause::shutdown;
        end.started = record.launch().started;
        end.ended = std::chrono::system_clock::now();
        const std::uint64_t run = record.launch().run;
        const RestartPolicy::Status next = policy.ended(run, {end.asked != EndCause::none, end.failed()});
        hub.core_changed();  // if this core is still the recorded one
        const auto& tail = record.launch().tail;
        ends.push(end, tail);
        if (sink) {
            const bool failed = end.asked == EndCause::none && end.failed();
            // After the lines the reader has still to take from the pipe, as
            // the story names the last of them.
            tell(platform::CoreEvent::ended, failed ? platform::Severity::error : platform::Severity::warning,
                 end_story(end, run, tail ? tail->lines_at_close() : std::vector<std::string>{}), end.pid, run);
            if (next.run == run && next.phase == RestartPolicy::Status::Phase::restarting)
                tell(platform::CoreEvent::restarting, platform::Severity::warning,
                     "core restarts in " + std::to_string(next.in.count()) + " ms (restart " +
                         std::to_string(next.restarts) + ")",
                     end.pid, run);
            if (next.run == run && next.phase == RestartPolicy::Status::Phase::failed)
                tell(platform::CoreEvent::not_restarted, platform::Severity::error,
                     "core not restarted: it ended too soon too often; gave up after " + std::to_string(next.restarts) +
                         " restarts",
                     end.pid, run);
        }
    }

    // To the system's log, where there is one.
    void tell(platform::CoreEvent kind, platform::Severity severity, std::string text, std::uint32_t pid,
              std::uint64_t run) const {
        if (sink) sink->event(kind, severity, std::move(text), pid, run);
    }

    LogRing ring;
    CoreSlot slot;
    EventHub hub;
    EndHistory ends;
    ThreadRestartTimer timer;
    RestartPolicy policy;
    std::atomic<bool> shutting_down = false;
    std::atomic<std::uint64_t> runs = 0;
    const std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    std::atomic<std::uint16_t> port = 0;
    // Last: it goes first, its thread with it, while the rest still stands.
    std::unique_ptr<OutputSink> sink = open_output_sink();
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
                                       new_run_id(), [this](std::uint64_t generation) { restart_core(generation); })) {
    pool_.emplace(pool);
}

Supervisor::~Supervisor() { end(); }

EventHub& Supervisor::events() noexcept { return shared_->hub; }

void Supervisor::push_log_line(std::string text, LogSource source, std::uint64_t run) {
    shared_->ring.push(std::move(text), source, {unix_time_ms(std::chrono::system_clock::now()), run, 0});
    shared_->hub.log_pushed();
}

std::vector<std::string> Supervisor::log_snapshot() const { return shared_->ring.snapshot(); }

std::shared_ptr<const std::string> Supervisor::shared_log_body() { return shared_->ring.joined(log_body_budget); }

CoreSlotAccess Supervisor::lock_core_slot() { return shared_->slot.lock(); }

std::string Supervisor::stop_core() {
    // First: a restart that is due finds its policy ended and launches nothing.
    shared_->policy.cancel();
    auto slot = lock_core_slot();
    stop_recorded_core(slot, EndCause::stop);
    forget_kept_output();
    return {};
}

void Supervisor::forget_kept_output() { platform::drop_stored_descriptors(core_output_name); }

bool Supervisor::adopt_running_core(std::string_view service) {
    auto output = platform::take_stored_descriptor(core_output_name);
    auto slot = lock_core_slot();
    auto adopted = platform::adopt_running_core(service, expected_core_digest());
    if (!adopted) {
        // A pipe kept for a core that is gone, or was never taken over.
        forget_kept_output();
        return false;
    }
    // Counted as this helper's first run; started is when it was taken over.
    CoreLaunch launch;
    launch.run = next_run();
    launch.tail = std::make_shared<OutputTail>();
    const std::uint32_t pid = adopted->id();
    slot.store(std::move(*adopted), launch);
    shared_->tell(platform::CoreEvent::taken_over, platform::Severity::warning,
                  "core taken over: pid " + std::to_string(pid) + ", run " + std::to_string(launch.run), pid,
                  launch.run);
    // Without the pipe (the service manager kept none, or the earlier helper
    // ended before it stored it) the core's writes fail with EPIPE.
    if (output) start_output_reader(std::move(output), launch.tail, pid, launch.run);
    else launch.tail->close();
    return true;
}

CoreState Supervisor::core_state() const { return shared_->state(); }

std::vector<CoreEnd> Supervisor::core_ends() const { return shared_->ends.snapshot(); }

Supervisor::Status Supervisor::status() const {
    Status status;
    status.started = shared_->started;
    status.port = shared_->port.load();
    const std::shared_ptr<const CoreRecord> record = shared_->slot.view();
    status.core = shared_->with_policy(CoreSlot::state_of(record.get()));
    if (record) status.launch = record->launch();
    status.ends = shared_->ends.snapshot();
    const LogRing::Span span = shared_->ring.span();
    status.oldest_entry = span.oldest;
    status.newest_entry = span.newest;
    status.run_epoch = shared_->hub.run_epoch();
    status.watchers = shared_->hub.watchers();
    return status;
}

void Supervisor::listening(std::uint16_t port) { shared_->port.store(port); }

RestartPolicy& Supervisor::restart_policy() { return shared_->policy; }

std::uint64_t Supervisor::next_run() { return ++shared_->runs; }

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
            shared->core_ended(*record);
        });
        return true;
    } catch (const std::system_error&) {
        return false;  // the stop reaps the core itself instead
    }
}

void Supervisor::tell_core_log(platform::CoreEvent kind, platform::Severity severity, std::string text,
                               std::uint32_t pid, std::uint64_t run) {
    shared_->tell(kind, severity, std::move(text), pid, run);
}

void Supervisor::start_output_reader(platform::UniqueHandle read_end, const std::shared_ptr<OutputTail>& tail,
                                     std::uint32_t pid, std::uint64_t run) {
    auto pipe = std::make_shared<platform::UniqueHandle>(std::move(read_end));
    try {
        start_thread([shared = shared_, pipe, tail, pid, run] {
            read_core_output(std::move(*pipe), shared->ring, shared->hub, tail.get(), {shared->sink.get(), pid, run});
        });
    } catch (const std::system_error& e) {
        // The core runs and is recorded, and the helper stays useful without
        // this capture, so it goes on serving and says why the log stays
        // silent. The read end closes here: the core's later writes to
        // standard error fail.
        pipe->reset();
        if (tail) tail->close();
        push_log_line("cannot capture the core's output: " + e.code().message(), LogSource::launch, run);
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
    // Nothing is restarted in the last 100 ms, and what ends in them was asked to.
    shared_->shutting_down.store(true);
    shared_->policy.cancel();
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
    // First: the timer's thread runs restarts through this object; one under
    // way finishes here and none comes after.
    shared_->shutting_down.store(true);
    shared_->policy.cancel();
    shared_->timer.end();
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
