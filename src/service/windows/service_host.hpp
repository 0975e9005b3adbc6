#pragma once

#include "service/hub/runtime/shutdown_signal.hpp"

#include <cstdint>
#include <functional>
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
// stop request, which is what makes the signal go out at most once; that
// request is then reported as STOP_PENDING through `stop_pending`, when set.
struct HandlerState {
    std::mutex lock;
    std::optional<hub::ShutdownSignal::Sender> sender;
    std::function<void()> stop_pending;
};

// How long a stop may take: the server's drain bound (10 s) and a margin.
inline constexpr std::uint32_t stop_wait_hint_ms = 15000;

std::uint32_t control_handler(std::uint32_t control, void* context);

}  // namespace helper::host
