#pragma once

#include "platform/os_error.hpp"

#include <boost/system/result.hpp>

#include <cstdint>

namespace helper::platform {

// 64 bits from the system's generator (Linux: getrandom, which waits only
// until the kernel's pool is first seeded, early at boot; Windows:
// BCryptGenRandom with the system's preferred generator).
boost::system::result<std::uint64_t, OsError> random_64_bits();

}  // namespace helper::platform
