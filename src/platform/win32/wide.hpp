#pragma once

// UTF-8 to UTF-16 for the Win32 wide-character calls.

#include "platform/os_error.hpp"

#include <windows.h>

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace helper::platform::win32 {

// Fails (ERROR_NO_UNICODE_TRANSLATION) for text that is not valid UTF-8.
inline boost::system::result<std::wstring, OsError> widen(std::string_view text) {
    if (text.empty()) return std::wstring();
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return last_os_error();
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// UTF-16 from the system back to UTF-8 (unpaired surrogates become U+FFFD).
inline std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

}  // namespace helper::platform::win32
