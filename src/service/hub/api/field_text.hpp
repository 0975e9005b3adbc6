#pragma once

// Text helpers for header field values, which HTTP defines in ASCII.

#include <cstddef>
#include <string_view>

namespace helper::hub {

// Without the optional white space (spaces and tabs) around it.
constexpr std::string_view trim_ows(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Equal but for the case of ASCII letters; other bytes compare as they are.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    constexpr auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace helper::hub
