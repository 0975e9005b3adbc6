#pragma once

// BCrypt, taken from System32 at run time. bcrypt.dll is not a known DLL: a
// static import would be looked for in the helper's own folder first, and
// mapped from there before the helper could check that folder.

#include <windows.h>

#include <bcrypt.h>

namespace helper::platform::win32 {

struct BcryptFunctions {
    decltype(&::BCryptOpenAlgorithmProvider) open_algorithm_provider;
    decltype(&::BCryptCreateHash) create_hash;
    decltype(&::BCryptHashData) hash_data;
    decltype(&::BCryptFinishHash) finish_hash;
    decltype(&::BCryptDestroyHash) destroy_hash;
    decltype(&::BCryptGenRandom) gen_random;
};

// Loaded once for the process and never unloaded; null when the library or
// one of the functions is missing.
const BcryptFunctions* bcrypt();

}  // namespace helper::platform::win32
