// The start flow of the supervisor.
#include "platform/system_log.hpp"
#include "service/hub/core/supervisor.hpp"
#include "service/hub/core/verify.hpp"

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

// The system's log names who asked; the client and the log ring have the bare error.
std::string report_of(const std::string& error, const Supervisor::Caller& caller) {
    return error + " (" + platform::describe_peer(caller ? caller() : platform::LoopbackPeer{}) + ")";
}

}  // namespace

StartOutcome Supervisor::start_core(std::string_view path, const platform::LaunchCommand& command,
                                    const std::stop_token& stop, const Caller& caller) {
    auto verified = verify_core_executable(path, stop);
    // Nobody waits for the answer any more: leave the running core and the log alone.
    if (stop.stop_requested()) return {StartOutcome::Kind::cancelled, {}};
    if (!verified && !verified.error().launch_error)
        return {StartOutcome::Kind::refused, std::move(verified.error().text)};
    // Off the hashing thread, whose lowered scheduling the core would inherit.
    return pool().run_on(Lane::core, [&] {
        if (!verified) return launch_failed(std::move(verified.error().text), caller);
        return launch_core(std::move(*verified), command, caller);
    });
}

StartOutcome Supervisor::launch_core(platform::CoreFile verified, const platform::LaunchCommand& command,
                                     const Caller& caller) {
    auto slot = lock_core_slot();
    // From here on the former core is gone, even if the launch fails.
    stop_recorded_core(slot);

    std::optional<std::string> error = launch_refusal(verified);
    if (!error) {
        auto created = platform::create_core_process(verified, command);
        if (created) {
            slot.store(std::move(created->process));
            start_output_reader(std::move(created->stderr_read));
            return {StartOutcome::Kind::launched, {}};
        }
        error = created.error().text();
    }
    push_log_line(*error);
    // An administrator finds it in the system's log too; the client has the text.
    platform::report_diagnostic(platform::Diagnostic::launch_failed, report_of(*error, caller));
    return {StartOutcome::Kind::launch_error, std::move(*error)};
}

StartOutcome Supervisor::launch_failed(std::string error, const Caller& caller) {
    auto slot = lock_core_slot();
    stop_recorded_core(slot);
    push_log_line(error);
    platform::report_diagnostic(platform::Diagnostic::launch_failed, report_of(error, caller));
    return {StartOutcome::Kind::launch_error, std::move(error)};
}

}  // namespace helper::hub
