#pragma once

#include <string_view>

namespace helper::hub {

// SHA-256 of the one core executable this helper launches, 64 lowercase hex
// characters, fixed when the helper is built.
std::string_view expected_core_digest() noexcept;

}  // namespace helper::hub
