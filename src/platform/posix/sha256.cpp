// The one-shot SHA-256 routines, not EVP: the first EVP digest fetches and
// initialises OpenSSL's provider tables and touches about 2 MiB of the
// library, several times the helper's whole resident size, for the same
// SHA-NI code path. They are deprecated in OpenSSL 3 but kept in its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/sha256.hpp"

#include <openssl/sha.h>

#include <cstdlib>

namespace helper::platform {

struct Sha256::State {
    SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (SHA256_Init(&state_->ctx) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
    if (SHA256_Update(&state_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    if (SHA256_Final(digest.data(), &state_->ctx) != 1) std::abort();
    return digest;
}

}  // namespace helper::platform
