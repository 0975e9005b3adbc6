#pragma once

// Where a helper leaves word of its core for the next helper of the service:
// a volatile key beneath the service's own key,
//   HKLM\SYSTEM\CurrentControlSet\Services\<service>\Core
// which only administrators and the service manager's accounts can write
// and which goes with the next boot. Nothing is recorded before the service
// has named itself (use_core_record_of).

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

namespace helper::platform::win32 {

struct CoreRecordValues {
    // launching: created suspended, none of it has run; running: resumed.
    enum class Phase { launching, running } phase = Phase::launching;
    DWORD pid = 0;
    std::uint64_t created = 0;  // its creation time (FILETIME)
    std::uint64_t job = 0;      // the value of the core's own handle to its job, once running
};

void use_core_record_of(const std::wstring& service);
void record_core(const CoreRecordValues& values) noexcept;
std::optional<CoreRecordValues> read_core_record() noexcept;
void clear_core_record() noexcept;

// For the tests: when the service's key holds TestHoldBeforeResume, a launch
// waits for ever between its "launching" record and the core's resumption,
// as a helper that ends there would leave it.
bool hold_before_resume() noexcept;

}  // namespace helper::platform::win32
