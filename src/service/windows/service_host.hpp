#pragma once

#include "platform/service_control.hpp"
#include "service/hub/runtime/shutdown_signal.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace helper::host {

inline constexpr std::string_view service_name = "mirondelHelperService";

// Connects to the service manager and runs the service; the process exit
// status: 0 after a stop, `failed_exit_status` after a failure.
int run_entry();

// EX_UNAVAILABLE: systemd shows it as "status=69/UNAVAILABLE".
inline constexpr int failed_exit_status = 69;

// The service-specific exit code of the STOPPED that POST /shutdown reports
// (ERROR_CANCELLED, whose system text Event Viewer shows for it). Not 0, so
// that the service manager takes it for a failure and restarts the service.
inline constexpr std::uint32_t shutdown_exit_code = 1223;

// Set at every start: a restart 5 s after a failure, 30 s after each further
// one, the count forgotten after a day without; a STOPPED with an error (the
// shutdown endpoint's, or 575) counts as a failure.
platform::RecoveryActions recovery_actions();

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
