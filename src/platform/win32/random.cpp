#include "platform/random.hpp"

#include <windows.h>

#include <bcrypt.h>

namespace helper::platform {

boost::system::result<std::uint64_t, OsError> random_64_bits() {
    std::uint64_t bits = 0;
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&bits), sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return os_error(ERROR_GEN_FAILURE);
    return bits;
}

}  // namespace helper::platform
