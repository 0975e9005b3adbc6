#pragma once

#include <string>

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

}  // namespace helper::hub
