#pragma once

#include "service/hub/shutdown_signal.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace helper::host {

inline constexpr std::string_view service_name = "mirondelHelperService";

// Connects to the service manager and runs the service; the process exit status.
int run_entry();

// Runs as the dispatcher's service main routine.
void service_main();

// Context of the control handler. The sender leaves its slot on the first
// stop request, which is what makes the signal go out at most once.
struct HandlerState {
    std::mutex lock;
    std::optional<hub::ShutdownSignal::Sender> sender;
};

std::uint32_t control_handler(std::uint32_t control, void* context);

}  // namespace helper::host
