/*
 * Looks up the path of the running executable and passes it to `check_helper_location`, whose
 * verdict it returns.
 */
#include "platform/core_file.hpp"

#include "platform/win32/wide.hpp"

#include <windows.h>

namespace helper::platform {

boost::system::result<void, std::string> check_own_location() {
    std::wstring image(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, image.data(), static_cast<DWORD>(image.size()));
    // A result equal to the buffer size means the path was cut short.
    if (n == 0 || n >= image.size()) return std::string("the helper's location cannot be read");
    image.resize(n);
    return check_helper_location(win32::narrow(image));
}

}  // namespace helper::platform
