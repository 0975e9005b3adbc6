#pragma once

#include "platform/core_file.hpp"
#include "platform/process.hpp"
#include "service/hub/api/start_request.hpp"

#include <optional>
#include <stop_token>
#include <string>

namespace helper::hub {

// The start flow: verify, then launch. Returns the reply body: the refusal
// message, the launch error's text, or empty once the core runs.
std::string handle_start(const StartParams& params);
// The same, given up once `stop` is requested before the launch: then nothing
// was launched or logged, and the result is nullopt.
std::optional<std::string> handle_start(const StartParams& params, std::stop_token stop);

// The launch flow for a verified file: stops the recorded core and creates the
// new one from `verified`, all under one hold of the core slot, so that
// concurrent starts leave exactly one core running, the one recorded.
std::string launch_core(const StartParams& params, platform::CoreFile verified);
// A launch error found before the launch flow: the recorded core is stopped
// and `error` logged, as for any launch error; returns `error`.
std::string launch_failed(std::string error);

// What the core is started with: `arg` always, `ipc_auth` when not empty,
// SAFE_PATHS from `home_dir` when given.
platform::LaunchCommand launch_command(const StartParams& params);

}  // namespace helper::hub
