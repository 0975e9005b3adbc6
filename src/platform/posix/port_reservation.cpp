#include "platform/port_reservation.hpp"

namespace helper::platform {

// Linux keeps ports out of its ephemeral range with
// net.ipv4.ip_local_reserved_ports, a setting of the whole machine that is
// the administrator's: the helper changes none.
std::vector<PortsNotReserved> reserve_ports(std::span<const std::uint16_t>) { return {}; }

}  // namespace helper::platform
