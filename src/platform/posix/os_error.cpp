#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace helper::platform {

std::string OsError::text() const { return message + " (os error " + std::to_string(code) + ")"; }

OsError last_os_error() { return os_error(static_cast<std::uint32_t>(errno)); }

OsError os_error(std::uint32_t code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* msg = strerror_r(static_cast<int>(code), buf, sizeof buf);
    std::string text(msg);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
        text.pop_back();
    return {code, std::move(text)};
}

}  // namespace helper::platform
