#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace helper::platform {

boost::system::result<std::uint64_t, OsError> random_64_bits() {
    std::uint64_t bits = 0;
    auto* out = reinterpret_cast<unsigned char*>(&bits);
    std::size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = ::getrandom(out + got, sizeof bits - got, 0);
        if (n < 0) {
            // A signal before the pool was seeded.
            if (errno == EINTR) continue;
            return last_os_error();
        }
        got += static_cast<std::size_t>(n);
    }
    return bits;
}

}  // namespace helper::platform
