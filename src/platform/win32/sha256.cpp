#include "platform/sha256.hpp"

#include "platform/win32/bcrypt_functions.hpp"

#include <cstdlib>

namespace helper::platform {
namespace {

const win32::BcryptFunctions& functions() {
    const win32::BcryptFunctions* f = win32::bcrypt();
    if (f == nullptr) std::abort();
    return *f;
}

// One provider for the process; BCrypt allows hash objects of one provider
// on many threads at once.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (!BCRYPT_SUCCESS(functions().open_algorithm_provider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
        return h;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) functions().destroy_hash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!BCRYPT_SUCCESS(functions().create_hash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0)))
        std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
    auto* data = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
    if (!BCRYPT_SUCCESS(functions().hash_data(state_->hash, data, static_cast<ULONG>(bytes.size()), 0))) std::abort();
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    if (!BCRYPT_SUCCESS(functions().finish_hash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0)))
        std::abort();
    return digest;
}

}  // namespace helper::platform
