#pragma once

#include "platform/core_file.hpp"
#include "platform/process.hpp"

#include <stop_token>
#include <string>
#include <string_view>

namespace helper::hub {

// How a start ended, and the text a client is told.
struct StartOutcome {
    enum class Kind {
        launched,      // the core runs and is recorded; no text
        refused,       // not the core: the refusal message; the running core and the log untouched
        launch_error,  // the former core is gone and nothing runs: the error, also logged
        cancelled,     // given up before the launch: nothing launched, stopped or logged
    };
    Kind kind;
    std::string text;

    bool operator==(const StartOutcome&) const = default;
};

// The start flow: verify the file at `path`, then launch it with `command`.
// Given up (cancelled) when `stop` is requested before the launch.
StartOutcome start_core(std::string_view path, const platform::LaunchCommand& command,
                        const std::stop_token& stop = {});

// The launch flow for a verified file: stops the recorded core and creates the
// new one from `verified`, all under one hold of the core slot, so that
// concurrent starts leave exactly one core running, the one recorded.
StartOutcome launch_core(platform::CoreFile verified, const platform::LaunchCommand& command);
// A launch error found before the launch flow: the recorded core is stopped
// and `error` logged, as for any launch error.
StartOutcome launch_failed(std::string error);

}  // namespace helper::hub
