#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace helper::platform {

// SHA-256 (FIPS 180-4) by the system's own implementation: libcrypto on
// POSIX, BCrypt on Windows. These can only fail when memory is exhausted or
// the system library is broken; the helper then ends at once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> bytes);
    // Ends the computation; the object is not used afterwards.
    std::array<std::uint8_t, 32> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace helper::platform
