/*
 * Turns a Windows error number into an OsError with the code and a UTF-8 text.
 */
#include "platform/os_error.hpp"

#include "platform/system_message.hpp"

#include <windows.h>

namespace helper::platform {

std::string OsError::text() const { return message + " (os error " + std::to_string(code) + ")"; }

// Call this straight after the failure, before another API call replaces the thread's last error.
OsError last_os_error() { return os_error(::GetLastError()); }

OsError os_error(std::uint32_t code) {
    wchar_t* wide = nullptr;
    // The system allocates the text and stores its address in `wide`, hence the cast and the
    // LocalFree below.
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
    std::string text;
    if (n != 0 && wide != nullptr) {
        const int len = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        text.resize(static_cast<std::size_t>(len > 0 ? len : 0));
        if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text.data(), len, nullptr, nullptr);
    }
    if (wide != nullptr) ::LocalFree(wide);
    text = tidy_system_message(text);
    // Unknown codes still get a readable text.
    if (text.empty()) text = "Unknown error " + std::to_string(code);
    return {code, std::move(text)};
}

}  // namespace helper::platform
