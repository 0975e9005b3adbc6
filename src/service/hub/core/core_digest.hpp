#pragma once

#include <string_view>

namespace helper::hub {

// SHA-256 of the one core executable this helper launches, 64 lowercase hex
// characters, fixed when the helper is built. Defined in a source generated
// per executable (cmake/write_digest.cmake, called by embed_core_digest in
// src/CMakeLists.txt), so each helper binary is bound to its own core.
std::string_view expected_core_digest() noexcept;

}  // namespace helper::hub
