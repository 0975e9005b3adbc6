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

// Written before the core is created, when its process id is not known yet:
// enough for the next helper to find a core this launch created and left
// suspended, and nothing else.
struct LaunchValues {
    DWORD helper = 0;                  // the launching helper's process id
    std::uint64_t helper_created = 0;  // its creation time (FILETIME)
    std::uint64_t since = 0;           // the system time just before the creation
    FILE_ID_INFO file{};               // the verified file's identity
};

struct CoreRecordValues {
    // creating: only the launch is known, the core may or may not exist;
    // launching: created suspended, none of it has run; running: resumed.
    enum class Phase { creating, launching, running } phase = Phase::creating;
    LaunchValues launch;
    DWORD pid = 0;
    std::uint64_t created = 0;  // its creation time (FILETIME)
    std::uint64_t job = 0;      // the value of the core's own handle to its job, once running
};

void use_core_record_of(const std::wstring& service);
// The service's key below HKLM, or empty before the service has named itself.
std::wstring recorded_service_key();
// A new launch: the record of the earlier core goes, this one's launch values
// replace it. Then record_core adds the core's own values.
void record_launch(const LaunchValues& values) noexcept;
void record_core(const CoreRecordValues& values) noexcept;
std::optional<CoreRecordValues> read_core_record() noexcept;
void clear_core_record() noexcept;

}  // namespace helper::platform::win32
