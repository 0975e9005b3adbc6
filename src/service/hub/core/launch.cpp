// The start flow of the supervisor.
#include "platform/system_log.hpp"
#include "platform/visible_text.hpp"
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

}  // namespace

StartOutcome Supervisor::start_core(std::string_view path, const platform::LaunchCommand& command,
                                    const std::stop_token& stop) {
    auto verified = verify_core_executable(path, stop);
    // Nobody waits for the answer any more: leave the running core and the log alone.
    if (stop.stop_requested()) return {StartOutcome::Kind::cancelled, {}};
    if (!verified && !verified.error().launch_error)
        return {StartOutcome::Kind::refused, std::move(verified.error().text)};
    // Off the hashing thread, whose lowered scheduling the core would inherit.
    return pool().run_on(Lane::core, [&] {
        if (!verified) return launch_failed(std::move(verified.error().text));
        return launch_core(std::move(*verified), command);
    });
}

StartOutcome Supervisor::launch_core(platform::CoreFile verified, const platform::LaunchCommand& command) {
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
    return launch_error(std::move(*error));
}

StartOutcome Supervisor::launch_failed(std::string error) {
    auto slot = lock_core_slot();
    stop_recorded_core(slot);
    return launch_error(std::move(error));
}

StartOutcome Supervisor::launch_error(std::string error) {
    // The text may quote the client's path: in the log, among the core's
    // lines, it must not start a line of its own or reach a terminal.
    push_log_line(platform::visible_text(error), LogSource::launch);
    // An administrator finds it in the system's log too (bounded there, and
    // made visible the same way); the client is answered with the text as it is.
    platform::report_diagnostic(platform::Diagnostic::launch_failed, error);
    return {StartOutcome::Kind::launch_error, std::move(error)};
}

}  // namespace helper::hub
