#include "platform/core_log.hpp"

namespace helper::platform {

// The Windows side keeps the core's output in the log ring alone for now.
std::unique_ptr<CoreLog> open_core_log() { return nullptr; }

}  // namespace helper::platform
