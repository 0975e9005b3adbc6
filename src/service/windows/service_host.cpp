#include "service/windows/service_host.hpp"

#include "helper_version.hpp"
#include "platform/core_file.hpp"
#include "platform/port_reservation.hpp"
#include "platform/service_control.hpp"
#include "platform/system_log.hpp"
#include "service/hub/api/endpoints.hpp"
#include "service/hub/core/supervisor.hpp"
#include "service/hub/http/listener.hpp"
#include "service/hub/runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <string>

namespace helper::host {
namespace {

namespace ps = platform::service_state;
using platform::ServiceStatus;

constexpr ServiceStatus start_pending{ps::start_pending, 0, platform::no_error, 1, 10000, 0};
constexpr ServiceStatus running{ps::running, platform::accept_stop, platform::no_error, 0, 0, 0};
constexpr ServiceStatus stopped_failed{ps::stopped, 0, platform::error_app_init_failure, 0, 0, 0};
constexpr ServiceStatus stopped_ok{ps::stopped, 0, platform::no_error, 0, 0, 0};
constexpr ServiceStatus stopped_on_request{.current_state = ps::stopped,
                                           .win32_exit_code = platform::error_service_specific_error,
                                           .service_specific_exit_code = shutdown_exit_code};

constexpr std::string_view winapi_failure = "IO error in winapi call";

// Every report after START_PENDING goes through here: the control handler's
// STOP_PENDING, the service main's progress and end, and the shutdown
// endpoint's STOPPED come from different threads, and nothing may follow a
// STOPPED report.
class StatusReports {
public:
    explicit StatusReports(platform::StatusHandle handle) : handle_(handle) {}

    boost::system::result<void, platform::OsError> report(const ServiceStatus& status) {
        std::lock_guard lock(mutex_);
        if (stopped_) return {};
        if (status.current_state == ps::stopped) stopped_ = true;
        return platform::set_service_status(handle_, status);
    }

    // A failure's STOPPED, then its text where the service manager shows one:
    // after the report, which would replace it.
    boost::system::result<void, platform::OsError> report_failed(std::string_view line) {
        std::lock_guard lock(mutex_);
        if (stopped_) return {};
        stopped_ = true;
        auto reported = platform::set_service_status(handle_, stopped_failed);
        if (reported)
            platform::set_service_status_text(
                handle_,
                "STOPPED (exit code " + std::to_string(stopped_failed.win32_exit_code) + "): " + std::string(line));
        return reported;
    }

    // The control handler's STOP: the first report of the stop.
    void stop_pending() {
        std::lock_guard lock(mutex_);
        if (stopped_ || stopping_) return;
        stopping_ = true;
        report_pending();
        changed_.notify_all();
    }

    void server_ended() {
        std::lock_guard lock(mutex_);
        server_ended_ = true;
        changed_.notify_all();
    }

    // Sleeps until a stop is pending or the server has ended: an idle service
    // never wakes. While the stop goes on, a grown checkpoint once a second.
    void wait_for_server_end() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || server_ended_; });
        while (!changed_.wait_until(lock, last_pending_ + std::chrono::seconds(1), [this] { return server_ended_; }))
            if (!stopped_) report_pending();
    }

    void text(std::string_view line) {
        std::lock_guard lock(mutex_);
        if (!stopped_) platform::set_service_status_text(handle_, line);
    }

private:
    void report_pending() {
        last_pending_ = std::chrono::steady_clock::now();
        platform::set_service_status(handle_,
                                     {ps::stop_pending, 0, platform::no_error, ++checkpoint_, stop_wait_hint_ms});
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool server_ended_ = false;
    platform::StatusHandle handle_;
    std::uint32_t checkpoint_ = 0;
    std::chrono::steady_clock::time_point last_pending_;
    bool stopping_ = false;
    bool stopped_ = false;
};

// Set before the failure's STOPPED report, after which the dispatcher may
// return at any moment; read by run_entry once it has.
std::atomic<bool> service_failed{false};

// The prefix names another service on purpose: clients and log readers match this exact text.
std::string failure_line(std::string_view error) { return "VelqoraHelperService failed: " + std::string(error); }

void write_failure(std::string_view error) {
    service_failed = true;
    platform::write_diagnostic(platform::Diagnostic::service_failed, failure_line(error));
}

// A failure that ends in STOPPED goes to the system's log before that report:
// once STOPPED is out the process may end at any moment. Its line on standard
// error keeps its place after the report.
void report_failure(std::string_view error) {
    service_failed = true;
    platform::report_diagnostic(platform::Diagnostic::service_failed, failure_line(error));
}

void write_failure_line(std::string_view error) {
    platform::write_diagnostic_line(platform::Diagnostic::service_failed, failure_line(error));
}

// Kept alive deliberately, the one object of the host that is: the
// dispatcher calls the handler on its own thread until it returns, which is
// after the service main has returned (a stop read just as the service
// stopped), so no frame of the service main can hold it. It is never
// destroyed: the process ends through end_process, which runs no destructors.
HandlerState& handler_state() {
    static HandlerState state;
    return state;
}

void set_recovery_actions() {
    const auto set = platform::set_recovery_actions(service_name, recovery_actions());
    if (!set)
        platform::write_diagnostic(
            platform::Diagnostic::recovery_not_set,
            "helper: set recovery actions — " + std::string(set.error().call) + ": " + set.error().error.text());
}

// One warning per failed call; the helper serves without the reservation,
// as install.cmd leaves a port it could not reserve.
void reserve_ports() {
    for (const auto& left : platform::reserve_ports(hub::port_table)) {
        // Appended piece by piece: GCC 12 warns of a false overlap in
        // `"..." + std::string&&` here (-Wrestrict).
        std::string line = "helper: reserve port";
        if (left.ports.size() != 1) line += 's';
        for (const auto port : left.ports) {
            line += ' ';
            line += std::to_string(port);
        }
        line += " — ";
        line += left.failure.call;
        line += ": ";
        line += left.failure.error.text();
        platform::write_diagnostic(platform::Diagnostic::ports_not_reserved, line);
    }
}

}  // namespace

platform::RecoveryActions recovery_actions() {
    return {.restart_delays_ms = {5000, 30000}, .reset_after_s = 24 * 60 * 60, .on_error_stops = true};
}

std::uint32_t control_handler(std::uint32_t control, void* context) {
    auto& state = *static_cast<HandlerState*>(context);
    switch (control) {
    case platform::service_control::stop: {
        std::lock_guard lock(state.lock);
        if (state.sender) {
            // Reported before the signal goes out, so that it cannot follow
            // the STOPPED of a quick stop.
            if (state.stop_pending) state.stop_pending();
            auto sender = std::move(*state.sender);
            state.sender.reset();
            std::move(sender).send();
        }
        return platform::no_error;
    }
    case platform::service_control::interrogate: return platform::no_error;
    default: return platform::error_call_not_implemented;
    }
}

void service_main() {
    auto [sender, receiver] = hub::ShutdownSignal::make();
    auto& state = handler_state();
    state.sender.emplace(std::move(sender));

    const auto handle = platform::register_control_handler(service_name, control_handler, &state);
    if (!handle) return write_failure(winapi_failure);

    if (!platform::set_service_status(*handle, start_pending)) return write_failure(winapi_failure);
    // Outlives the supervisor below, whose end waits for a started exit
    // thread, the one other thread that reports through it.
    StatusReports reports(*handle);
    {
        std::lock_guard lock(state.lock);
        state.stop_pending = [&reports] { reports.stop_pending(); };
    }
    // The process ends right after the shutdown endpoint's STOPPED, whose
    // exit code makes the service manager restart the service.
    const hub::LifecycleHooks hooks{
        .listening =
            [&reports](std::uint16_t port) {
                reports.text("RUNNING: mirondel-helper " + std::string(version) +
                             " listening on 127.0.0.1:" + std::to_string(port));
            },
        .before_exit = [&reports] { reports.report(stopped_on_request); },
    };

    // A helper whose folder others can change may already run their code.
    if (auto placed = platform::check_own_location(); !placed) {
        report_failure(placed.error());
        if (!reports.report_failed(failure_line(placed.error()))) return write_failure(winapi_failure);
        return write_failure_line(placed.error());
    }

    // Made before the runtime, whose loops outlive its threads until the
    // supervisor's pool is idle, and ended after it (Supervisor::end).
    hub::Supervisor supervisor(hooks);
    // Before serving, so that no start or stop meets an unrecorded core.
    supervisor.adopt_running_core(service_name);
    std::optional<hub::Runtime> runtime;
    try {
        runtime.emplace(supervisor.pool(), hub::Runtime::loops_for_this_machine());
    } catch (const std::exception& e) {
        const std::string error = std::string("Failed to create the asynchronous runtime: ") + e.what();
        report_failure(error);
        if (!reports.report_failed(failure_line(error))) return write_failure(winapi_failure);
        return write_failure_line(error);
    }

    if (!reports.report(running)) {
        runtime.reset();
        return write_failure(winapi_failure);
    }
    // After RUNNING, so that the start never waits on the service manager's
    // configuration calls, and a failure of theirs is not the service's.
    set_recovery_actions();
    // Before the listener binds: a port in use, ours too, cannot be reserved.
    reserve_ports();

    // Written on the runtime's thread before server_ended(), read here after
    // the wait: the reports' lock orders the two.
    std::optional<std::string> failure;
    try {
        // The status document tells the port too.
        const auto listening = [&supervisor, &hooks](std::uint16_t port) {
            supervisor.listening(port);
            if (hooks.listening) hooks.listening(port);
        };
        auto serving = hub::serve_control_api(std::move(receiver), hub::production_routes(supervisor),
                                              supervisor.pool(), listening, runtime->executors());
        const auto served_or_failed = [&failure, &reports](const std::exception_ptr& thrown,
                                                           const boost::system::result<void, std::string>& served) {
            if (thrown) {
                try {
                    std::rethrow_exception(thrown);
                } catch (const std::exception& e) {
                    failure = std::string("Service run error: ") + e.what();
                } catch (...) {
                    failure = "Service run error: unknown exception";
                }
            } else if (!served) {
                failure = "Service run error: " + served.error();
            }
            reports.server_ended();
        };
        boost::asio::co_spawn(runtime->context(), std::move(serving), served_or_failed);
        reports.wait_for_server_end();
    } catch (const std::exception& e) {
        failure = std::string("Service run error: ") + e.what();
    }

    if (failure) report_failure(*failure);
    const auto reported = failure ? reports.report_failed(failure_line(*failure)) : reports.report(stopped_ok);
    runtime.reset();
    if (!reported) return write_failure(winapi_failure);
    if (failure) write_failure_line(*failure);
}

int run_entry() {
    if (const auto dispatched = platform::run_service_dispatcher(service_name, service_main); !dispatched) {
        const auto& failed = dispatched.error();
        platform::write_error_line("Error: operating-system call " + std::string(failed.call) + " failed with code " +
                                   std::to_string(failed.error.code) + " (Win32 error category): " +
                                   failed.error.message + " " + std::string(platform::how_to_run_the_service));
        return 1;
    }
    return service_failed ? failed_exit_status : 0;
}

}  // namespace helper::host
