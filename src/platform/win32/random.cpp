#include "platform/random.hpp"

#include "platform/win32/bcrypt_functions.hpp"

namespace helper::platform {

boost::system::result<std::uint64_t, OsError> random_64_bits() {
    const win32::BcryptFunctions* bcrypt = win32::bcrypt();
    if (bcrypt == nullptr) return os_error(ERROR_MOD_NOT_FOUND);
    std::uint64_t bits = 0;
    if (!BCRYPT_SUCCESS(
            bcrypt->gen_random(nullptr, reinterpret_cast<PUCHAR>(&bits), sizeof bits, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return os_error(ERROR_GEN_FAILURE);
    return bits;
}

}  // namespace helper::platform
