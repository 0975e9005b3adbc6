// The start flow of the supervisor.
#include "platform/service_control.hpp"
#include "platform/system_log.hpp"
#include "platform/visible_text.hpp"
#include "service/hub/core/supervisor.hpp"
#include "service/hub/core/verify.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace helper::hub {

namespace {

// The launch errors found before a process is created: a file that its exec
// would refuse is not run (it was hashed without the hold against writers), nor
// is a core lying where an unprivileged user could plant a library beside it
// or swap a folder.
std::optional<std::string> launch_refusal(const platform::CoreFile& file) {
    if (auto runnable = file.executable(); !runnable) return runnable.error().text();
    if (auto location = file.check_protected_location(); !location) return std::move(location.error());
    return std::nullopt;
}

// An administrator finds a launch error in the system's log too (bounded
// there, and made visible as in the ring); the client is answered with the
// text as it is. The log names who asked, looked up only for a report that
// goes out, and never under the core slot lock: the lookup may take a few
// hundred milliseconds, and stops, starts and the status wait for that lock.
// A restart has no caller: the helper itself asked for it.
StartOutcome reported(StartOutcome outcome, const Supervisor::Caller& caller) {
    if (outcome.kind != StartOutcome::Kind::launch_error) return outcome;
    platform::report_diagnostic(platform::Diagnostic::launch_failed, [&] {
        if (!caller) return outcome.text;
        return outcome.text + " (" + platform::describe_peer(caller()) + ")";
    });
    return outcome;
}

}  // namespace

StartOutcome Supervisor::start_core(std::string_view path, const platform::LaunchCommand& command,
                                    const std::stop_token& stop, RestartMode restart, const Caller& caller) {
    auto verified = verify_core_executable(path, stop);
    // Nobody waits for the answer any more: leave the running core and the log alone.
    if (stop.stop_requested()) return {StartOutcome::Kind::cancelled, {}};
    if (!verified && !verified.error().launch_error)
        return {StartOutcome::Kind::refused, std::move(verified.error().text)};
    // From here on the former core goes: its policy and a restart it has pending too.
    const std::uint64_t generation = restart_policy().begin(verified ? restart : RestartMode::no);
    {
        std::lock_guard lock(relaunch_mutex_);
        relaunch_.reset();
        if (verified && restart != RestartMode::no)
            relaunch_ = Relaunch{generation, std::string(path), command, restart};
    }
    // Off the hashing thread, whose lowered scheduling the core would inherit.
    auto outcome = pool().run_on(Lane::core, [&] {
        if (!verified) return fail_launch(std::move(verified.error().text));
        // A start under a generation that a later start or stop has ended is
        // launched all the same, as before there were policies: that later
        // one decides what stays.
        return *launch_run(std::move(*verified), command, generation, false, restart);
    });
    // Off the core lane too: its lookup holds up no other start's launch.
    return reported(std::move(outcome), caller);
}

StartOutcome Supervisor::launch_core(platform::CoreFile verified, const platform::LaunchCommand& command,
                                     const Caller& caller) {
    return reported(
        *launch_run(std::move(verified), command, restart_policy().begin(RestartMode::no), false, RestartMode::no),
        caller);
}

std::optional<StartOutcome> Supervisor::launch_run(platform::CoreFile verified, const platform::LaunchCommand& command,
                                                   std::uint64_t generation, bool restart, RestartMode mode) {
    auto slot = lock_core_slot();
    // Under the slot lock, which a stop and a start take after ending the policy.
    if (restart && !restart_policy().current(generation)) return std::nullopt;
    // From here on the former core is gone, even if the launch fails.
    stop_recorded_core(slot, EndCause::replace, !restart);
    forget_kept_output();

    // A launch that fails takes a run too, so that its error is told apart
    // from the lines of the run before.
    const std::uint64_t run = next_run();
    std::optional<std::string> error = launch_refusal(verified);
    if (!error) {
        // Before the store: a core that ends at once is reported under this run.
        restart_policy().launched(generation, run);
        auto created = platform::create_core_process(verified, command);
        if (created) {
            auto tail = std::make_shared<OutputTail>();
            const std::uint32_t pid = created->process.id();
            // The restarts of this policy so far, read before the run can end.
            const unsigned restarts = restart ? restart_policy().status().restarts : 0;
            slot.store(std::move(created->process),
                       {run, std::chrono::system_clock::now(), tail, verified.path(), mode, restarts});
            tell_core_log(restart ? platform::CoreEvent::restarted : platform::CoreEvent::started,
                          platform::Severity::warning,
                          std::string(restart ? "core restarted" : "core started") + ": pid " + std::to_string(pid) +
                              ", run " + std::to_string(run) + ", " + platform::visible_text(verified.path()),
                          pid, run);
            platform::store_descriptor(core_output_name, created->stderr_read.get());
            start_output_reader(std::move(created->stderr_read), tail, pid, run);
            return StartOutcome{StartOutcome::Kind::launched, {}};
        }
        error = created.error().text();
    }
    if (restart) {
        restart_policy().give_up(generation);
        slot.announce();
        tell_core_log(platform::CoreEvent::not_restarted, platform::Severity::error,
                      "core not restarted: " + platform::visible_text(*error), 0, 0);
    }
    return launch_error(std::move(*error), run);
}

StartOutcome Supervisor::launch_failed(std::string error, const Caller& caller) {
    return reported(fail_launch(std::move(error)), caller);
}

StartOutcome Supervisor::fail_launch(std::string error) {
    auto slot = lock_core_slot();
    stop_recorded_core(slot, EndCause::replace);
    forget_kept_output();
    return launch_error(std::move(error), next_run());
}

StartOutcome Supervisor::launch_error(std::string error, std::uint64_t run) {
    // The text may quote the client's path: in the log, among the core's
    // lines, it must not start a line of its own or reach a terminal.
    push_log_line(platform::visible_text(error), LogSource::launch, run);
    return {StartOutcome::Kind::launch_error, std::move(error)};
}

void Supervisor::restart_core(std::uint64_t generation) {
    std::optional<Relaunch> what;
    {
        std::lock_guard lock(relaunch_mutex_);
        if (relaunch_ && relaunch_->generation == generation) what = relaunch_;
    }
    if (!what || !restart_policy().current(generation)) return;
    // Exactly as a start: the file may have been replaced since the last run.
    auto verified = verify_core_executable(what->path);
    std::optional<std::string> refusal;
    if (!verified) {
        refusal = std::move(verified.error().text);
    } else {
        refusal = launch_refusal(*verified);
    }
    if (!refusal) {
        if (auto outcome = launch_run(std::move(*verified), what->command, generation, true, what->mode))
            reported(std::move(*outcome), {});
        return;
    }
    // The ended core stays recorded, so that its end and the give-up are what
    // a client sees; the refusal goes where a launch error goes.
    auto outcome = [&]() -> std::optional<StartOutcome> {
        auto slot = lock_core_slot();
        if (!restart_policy().current(generation)) return std::nullopt;
        restart_policy().give_up(generation);
        tell_core_log(platform::CoreEvent::not_restarted, platform::Severity::error,
                      "core not restarted: " + platform::visible_text(*refusal), 0, 0);
        auto error = launch_error(std::move(*refusal), next_run());
        events().core_changed();
        return error;
    }();
    if (outcome) reported(std::move(*outcome), {});
}

}  // namespace helper::hub
