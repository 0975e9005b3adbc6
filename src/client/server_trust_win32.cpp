#include "client/server_trust.hpp"

#include <windows.h>

namespace helper::client {
namespace {

struct ServiceHandle {
    SC_HANDLE h;
    explicit ServiceHandle(SC_HANDLE handle) : h(handle) {}
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    ~ServiceHandle() {
        if (h) ::CloseServiceHandle(h);
    }
};

}  // namespace

GenuineServer genuine_server() {
    // Query access is granted to every interactive user by the default
    // security of a service.
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.h) return {};
    ServiceHandle service(::OpenServiceW(manager.h, L"mirondelHelperService", SERVICE_QUERY_STATUS));
    if (!service.h) return {};
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed) ||
        status.dwProcessId == 0)
        return {};
    return {std::nullopt, static_cast<std::uint32_t>(status.dwProcessId)};
}

}  // namespace helper::client
