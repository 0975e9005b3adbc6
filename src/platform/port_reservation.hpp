#pragma once

// Keeping the helper's ports out of the range the system hands out to other
// programs. Windows' dynamic range takes in the whole port table, and
// Hyper-V, WSL and Docker reserve blocks of it, at boot, before the helper
// starts: a persistent reservation keeps them for the helper from then on.

#include "platform/service_control.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace helper::platform {

// The ports one failed call left unreserved.
struct PortsNotReserved {
    std::vector<std::uint16_t> ports;
    FailedCall failure;
};

// A persistent reservation of each port, the one `netsh int ipv4 add
// excludedportrange ... store=persistent` makes; a port that already has one
// needs nothing. Each port is tried even after another failed.
std::vector<PortsNotReserved> reserve_ports(std::span<const std::uint16_t> ports);

}  // namespace helper::platform
