#include "platform/win32/bcrypt_functions.hpp"

#include <optional>

namespace helper::platform::win32 {
namespace {

template <class Function>
bool resolve(HMODULE library, const char* name, Function& to) {
    to = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
    return to != nullptr;
}

std::optional<BcryptFunctions> load() {
    const HMODULE library = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) return std::nullopt;
    BcryptFunctions f{};
    if (!resolve(library, "BCryptOpenAlgorithmProvider", f.open_algorithm_provider) ||
        !resolve(library, "BCryptCreateHash", f.create_hash) || !resolve(library, "BCryptHashData", f.hash_data) ||
        !resolve(library, "BCryptFinishHash", f.finish_hash) ||
        !resolve(library, "BCryptDestroyHash", f.destroy_hash) || !resolve(library, "BCryptGenRandom", f.gen_random))
        return std::nullopt;
    return f;
}

}  // namespace

const BcryptFunctions* bcrypt() {
    static const std::optional<BcryptFunctions> functions = load();
    return functions ? &*functions : nullptr;
}

}  // namespace helper::platform::win32
