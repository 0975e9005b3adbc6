#pragma once

#include "service/hub/routes.hpp"

namespace helper::hub {

// The handlers of the running helper: ping, start, stop, logs, shutdown.
Handlers production_handlers();

}  // namespace helper::hub
