#include "service/hub/core/launch.hpp"

#include "platform/system_log.hpp"
#include "service/hub/core/core_slot.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/output_reader.hpp"
#include "service/hub/core/verify.hpp"
#include "service/hub/http/work_pool.hpp"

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

std::string handle_start(const StartParams& params) { return *handle_start(params, {}); }

std::optional<std::string> handle_start(const StartParams& params, std::stop_token stop) {
    auto verified = verify_core_executable(params.path, stop);
    // Nobody waits for the answer any more: leave the running core and the log alone.
    if (stop.stop_requested()) return std::nullopt;
    if (!verified) return std::move(verified.error());
    // Off the hashing thread, whose lowered scheduling the core would inherit.
    return blocking_pool().run_on(WorkPool::Lane::core,
                                  [&] { return launch_core(params, std::move(*verified)); });
}

platform::LaunchCommand launch_command(const StartParams& params) {
    platform::LaunchCommand command;
    command.arguments.push_back(params.arg);
    if (params.ipc_auth && !params.ipc_auth->empty()) command.arguments.push_back(*params.ipc_auth);
    command.safe_paths = params.home_dir;
    return command;
}

std::string launch_core(const StartParams& params, platform::CoreFile verified) {
    auto slot = lock_core_slot();
    // From here on the former core is gone, even if the launch fails.
    stop_recorded_core(slot);

    std::optional<std::string> error = launch_refusal(verified);
    if (!error) {
        auto created = platform::create_core_process(verified, launch_command(params));
        if (created) {
            slot.store(std::move(created->process));
            start_output_reader(std::move(created->stderr_read));
            return {};
        }
        error = created.error().text();
    }
    push_log_line(*error);
    // An administrator finds it in the system's log too; the client has the text.
    platform::report_diagnostic(platform::Diagnostic::launch_failed, *error);
    return std::move(*error);
}

}  // namespace helper::hub
