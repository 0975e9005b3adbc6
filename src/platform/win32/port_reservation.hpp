#pragma once

// The reservation calls of iphlpapi, passed in: Wine has neither, so they are
// looked up at run time, and what they are given can be seen apart from the system.

#include "platform/port_reservation.hpp"

#include <windows.h>

namespace helper::platform::win32 {

// CreatePersistentTcpPortReservation and LookupPersistentTcpPortReservation:
// the first port in network byte order, the count, the reservation's token.
using PortReservationFn = ULONG(WINAPI*)(USHORT start_port, USHORT number_of_ports, PULONG64 token);

// `lookup` may be null: a port whose reservation fails as in use then counts
// as not reserved.
std::vector<PortsNotReserved> reserve_ports_with(std::span<const std::uint16_t> ports, PortReservationFn create,
                                                 PortReservationFn lookup);

}  // namespace helper::platform::win32
