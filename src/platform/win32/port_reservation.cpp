#include "platform/win32/port_reservation.hpp"

#include <winsock2.h>

namespace helper::platform {
namespace win32 {

std::vector<PortsNotReserved> reserve_ports_with(std::span<const std::uint16_t> ports, PortReservationFn create,
                                                 PortReservationFn lookup) {
    std::vector<PortsNotReserved> failed;
    for (const auto port : ports) {
        ULONG64 token = 0;
        const ULONG created = create(::htons(port), 1, &token);
        if (created == NO_ERROR) continue;
        // The same answer for a port in use and for one reserved before (by
        // an earlier start, install.cmd or netsh): only the second is wanted.
        if (created == ERROR_SHARING_VIOLATION && lookup != nullptr && lookup(::htons(port), 1, &token) == NO_ERROR)
            continue;
        failed.push_back({{port}, {"CreatePersistentTcpPortReservation", os_error(created)}});
    }
    return failed;
}

}  // namespace win32

std::vector<PortsNotReserved> reserve_ports(std::span<const std::uint16_t> ports) {
    // From the System folder only: the service runs as LocalSystem.
    const HMODULE iphlpapi = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (iphlpapi == nullptr)
        return {{{ports.begin(), ports.end()}, {"LoadLibraryExW (iphlpapi.dll)", last_os_error()}}};
    const auto find = [iphlpapi](const char* name) {
        return reinterpret_cast<win32::PortReservationFn>(reinterpret_cast<void*>(::GetProcAddress(iphlpapi, name)));
    };
    std::vector<PortsNotReserved> failed;
    if (const auto create = find("CreatePersistentTcpPortReservation"); create == nullptr)
        failed.push_back(
            {{ports.begin(), ports.end()}, {"GetProcAddress (CreatePersistentTcpPortReservation)", last_os_error()}});
    else failed = win32::reserve_ports_with(ports, create, find("LookupPersistentTcpPortReservation"));
    ::FreeLibrary(iphlpapi);
    return failed;
}

}  // namespace helper::platform
