// The Windows service control manager's own calls behind the seam.
#include "platform/service_control.hpp"

#include "platform/stderr_line.hpp"
#include "platform/system_log.hpp"
#include "platform/win32/recovery_actions.hpp"

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace helper::platform {
namespace {

// The service name is ASCII; widening it byte by byte is exact.
std::wstring wide_name(std::string_view name) { return std::wstring(name.begin(), name.end()); }

// The dispatcher calls back through plain function pointers without a context
// of ours, so the one service main of this process is kept here. It is set
// before the dispatcher starts and never changes afterwards.
ServiceMainFn g_service_main = nullptr;

// Junctions that an unprivileged user made are not followed by this process
// where the system can refuse them (Windows 11 and later); elsewhere the call
// fails and the helper's own checks of the paths it opens are what remains.
void refuse_untrusted_junctions() {
    using SetPolicy = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, PVOID, SIZE_T);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const auto set_policy = kernel ? reinterpret_cast<SetPolicy>(reinterpret_cast<void*>(
                                         ::GetProcAddress(kernel, "SetProcessMitigationPolicy")))
                                   : nullptr;
    if (set_policy == nullptr) return;
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
    policy.EnforceRedirectionTrust = 1;
    set_policy(ProcessRedirectionTrustPolicy, &policy, sizeof policy);
}

void WINAPI service_main_entry(DWORD, LPWSTR*) {
    refuse_untrusted_junctions();
    g_service_main();
}

// Registration takes the handler and its context together; the trampoline
// gets both back through the context the system hands it.
struct HandlerBinding {
    ControlHandlerFn handler;
    void* context;
};

DWORD WINAPI control_handler_entry(DWORD control, DWORD, LPVOID, LPVOID binding) {
    const auto& b = *static_cast<const HandlerBinding*>(binding);
    return b.handler(control, b.context);
}

}  // namespace

boost::system::result<void, FailedCall> run_service_dispatcher(std::string_view name, ServiceMainFn service_main) {
    g_service_main = service_main;
    std::wstring service_name = wide_name(name);
    const SERVICE_TABLE_ENTRYW table[2] = {
        {service_name.data(), service_main_entry},
        {nullptr, nullptr},
    };
    if (!::StartServiceCtrlDispatcherW(table)) return FailedCall{"StartServiceCtrlDispatcherW", last_os_error()};
    return {};
}

boost::system::result<StatusHandle, OsError> register_control_handler(std::string_view name, ControlHandlerFn handler,
                                                                      void* context) {
    // The system may call the handler until the process ends.
    auto* binding = new HandlerBinding{handler, context};
    const std::wstring service_name = wide_name(name);
    const SERVICE_STATUS_HANDLE h =
        ::RegisterServiceCtrlHandlerExW(service_name.c_str(), control_handler_entry, binding);
    if (h == nullptr) {
        OsError error = last_os_error();
        delete binding;
        return error;
    }
    return static_cast<StatusHandle>(h);
}

boost::system::result<void, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = status.current_state;
    s.dwControlsAccepted = status.controls_accepted;
    s.dwWin32ExitCode = status.win32_exit_code;
    s.dwServiceSpecificExitCode = status.service_specific_exit_code;
    s.dwCheckPoint = status.checkpoint;
    s.dwWaitHint = status.wait_hint_ms;
    if (!::SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle), &s)) return last_os_error();
    return {};
}

boost::system::result<void, OsError> set_service_status_text(StatusHandle, std::string_view) { return {}; }

namespace win32 {

boost::system::result<void, FailedCall> apply_recovery_actions(SC_HANDLE service, const RecoveryActions& actions,
                                                               ChangeServiceConfig2Fn change) {
    std::vector<SC_ACTION> restarts;
    for (const auto delay : actions.restart_delays_ms) restarts.push_back({SC_ACTION_RESTART, delay});
    // No reboot message and no command: null leaves them as they are, where
    // an empty text would clear them.
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = actions.reset_after_s;
    failure.cActions = static_cast<DWORD>(restarts.size());
    failure.lpsaActions = restarts.data();
    if (!change(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return FailedCall{"ChangeServiceConfig2W (SERVICE_CONFIG_FAILURE_ACTIONS)", last_os_error()};
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = actions.on_error_stops ? TRUE : FALSE;
    if (!change(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
        return FailedCall{"ChangeServiceConfig2W (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)", last_os_error()};
    return {};
}

}  // namespace win32

boost::system::result<void, FailedCall> set_recovery_actions(std::string_view name, const RecoveryActions& actions) {
    using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, decltype(&::CloseServiceHandle)>;
    const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT), &::CloseServiceHandle);
    if (!manager) return FailedCall{"OpenSCManagerW", last_os_error()};
    const ScHandle service(
        ::OpenServiceW(manager.get(), wide_name(name).c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START),
        &::CloseServiceHandle);
    if (!service) return FailedCall{"OpenServiceW", last_os_error()};
    return win32::apply_recovery_actions(service.get(), actions, ::ChangeServiceConfig2W);
}

// The service manager keeps no handles for a service: a pipe's read end
// goes with the process.
void store_descriptor(std::string_view, NativeHandle) noexcept {}
void drop_stored_descriptors(std::string_view) noexcept {}
UniqueHandle take_stored_descriptor(std::string_view) noexcept { return {}; }

const std::string_view how_to_run_the_service =
    "The helper runs only as the Windows service mirondelHelperService: install it with install.cmd from an "
    "elevated prompt, then sc.exe start mirondelHelperService.";

void write_error_line(std::string_view line) {
    report_diagnostic(Diagnostic::dispatcher_failed, line);
    // A console shows the narrow stream in its code page, so non-ASCII text
    // (a localised system message) would come out garbled through stderr.
    const HANDLE console = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == nullptr || console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &mode))
        return write_stderr_line(line);
    std::wstring wide;
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    if (n > 0) {
        wide.resize(static_cast<std::size_t>(n));
        ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), n);
    }
    wide += L"\r\n";
    DWORD written = 0;
    ::WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace helper::platform
