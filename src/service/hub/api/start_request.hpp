#pragma once

#include "platform/process.hpp"
#include "service/hub/api/routes.hpp"
#include "service/hub/core/restart_policy.hpp"

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace helper::hub {

// Body of a start request. Field order matters: it is the array form's order
// (whose elements are the first four).
struct StartParams {
    std::string path;
    std::string arg;
    std::optional<std::string> home_dir;
    std::optional<std::string> ipc_auth;
    RestartMode restart = RestartMode::no;  // object form only: "no", "on-failure", "always"

    bool operator==(const StartParams&) const = default;
};

// Strict JSON (object or array form) into StartParams, or the failure cause
// ending in " at line {line} column {column}".
boost::system::result<StartParams, std::string> decode_start_params(std::string_view bytes);

// The start document of a request body, or the 400 that refuses it.
boost::system::result<StartParams, Reply> read_start_document(std::string_view body);

// What the core is started with: `arg` always, `ipc_auth` when not empty,
// SAFE_PATHS from `home_dir` when given.
platform::LaunchCommand launch_command(const StartParams& params);

}  // namespace helper::hub
