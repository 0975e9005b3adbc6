// The test build's launch holds: a value under the service's key (which only
// an administrator can set) stops a launch at its point for good, as a helper
// ended there would leave it.
#include "platform/win32/launch_hold.hpp"
#include "platform/win32/core_record.hpp"

#include <windows.h>

#include <string>

namespace helper::platform::win32 {

void hold_launch(LaunchPoint point) noexcept {
    const std::wstring service = recorded_service_key();
    if (service.empty()) return;
    const wchar_t* name = point == LaunchPoint::created ? L"TestHoldAfterCreate" : L"TestHoldBeforeResume";
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, service.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
    const bool hold = ::RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    if (hold) ::Sleep(INFINITE);
}

}  // namespace helper::platform::win32
