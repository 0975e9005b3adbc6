#pragma once

// The service-manager seam. On Windows these are the service control manager's
// own calls; elsewhere a stand-in with the same contract (see posix side).

#include "platform/os_error.hpp"
#include "platform/unique_handle.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace helper::platform {

// Values as the Windows service control manager defines them.
namespace service_state {
inline constexpr std::uint32_t stopped = 1;
inline constexpr std::uint32_t start_pending = 2;
inline constexpr std::uint32_t stop_pending = 3;
inline constexpr std::uint32_t running = 4;
}  // namespace service_state

namespace service_control {
inline constexpr std::uint32_t stop = 1;
inline constexpr std::uint32_t pause = 2;
inline constexpr std::uint32_t continue_ = 3;
inline constexpr std::uint32_t interrogate = 4;
inline constexpr std::uint32_t shutdown = 5;
inline constexpr std::uint32_t paramchange = 6;
inline constexpr std::uint32_t preshutdown = 15;
}  // namespace service_control

inline constexpr std::uint32_t accept_stop = 1;
inline constexpr std::uint32_t no_error = 0;
inline constexpr std::uint32_t error_call_not_implemented = 120;
inline constexpr std::uint32_t error_app_init_failure = 575;
inline constexpr std::uint32_t error_failed_service_controller_connect = 1063;
// The exit code is the service's own, in service_specific_exit_code.
inline constexpr std::uint32_t error_service_specific_error = 1066;

struct ServiceStatus {
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint_ms = 0;
    std::uint32_t service_specific_exit_code = 0;
};

using ServiceMainFn = void (*)();
using ControlHandlerFn = std::uint32_t (*)(std::uint32_t control, void* context);
using StatusHandle = void*;

// The dispatcher's failure names the call that failed: the `Error:` line of a
// start outside the service manager shows it.
struct FailedCall {
    const char* call;
    OsError error;
};

// Connects the process to the service manager as the one service `name` and
// runs `service_main` on a thread of the dispatcher's; control requests are
// delivered to the registered handler on the calling thread. Returns when the
// service has stopped, or at once with the failure when no service manager
// can be reached.
boost::system::result<void, FailedCall> run_service_dispatcher(std::string_view name, ServiceMainFn service_main);

boost::system::result<StatusHandle, OsError> register_control_handler(std::string_view name, ControlHandlerFn handler,
                                                                      void* context);

// Fails when the report could not be delivered.
boost::system::result<void, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status);

// A line of free text for whoever watches the service (systemd's STATUS=);
// the Windows service manager has no such field and it goes nowhere there.
boost::system::result<void, OsError> set_service_status_text(StatusHandle handle, std::string_view text);

// What the service manager does when the service fails: a restart after each
// delay in turn, the last one for every further failure; the count of
// failures starts again after `reset_after_s` seconds without one. With
// `on_error_stops` a STOPPED report with an exit code other than 0 is a
// failure too, not only a process that ended without reporting STOPPED.
struct RecoveryActions {
    std::vector<std::uint32_t> restart_delays_ms;
    std::uint32_t reset_after_s = 0;
    bool on_error_stops = false;
};

// Sets them on the service `name`, which is this process. Elsewhere than on
// Windows the service's unit holds them, and this does nothing.
boost::system::result<void, FailedCall> set_recovery_actions(std::string_view name, const RecoveryActions& actions);

// The service manager's store of descriptors that outlive this process and
// are handed to the next one of the service (systemd's file-descriptor store,
// the unit's FileDescriptorStoreMax=). Elsewhere there is none: nothing is
// stored and nothing handed over. Failures are ignored: what was not stored
// is only lost at the next start.
// Stores a copy of `fd` under `name`, beside what is stored already.
void store_descriptor(std::string_view name, NativeHandle fd) noexcept;
// Drops (and closes) every stored descriptor named `name`.
void drop_stored_descriptors(std::string_view name) noexcept;
// A descriptor named `name` that the service manager handed to this process
// at its start (each once), or none.
UniqueHandle take_stored_descriptor(std::string_view name) noexcept;

// Told to whoever starts the program by hand.
extern const std::string_view how_to_run_the_service;

// The `Error:` line of a start outside the service manager: on a Windows
// console as wide characters, so that any message text reads right;
// otherwise UTF-8 on standard error.
void write_error_line(std::string_view line);

}  // namespace helper::platform
