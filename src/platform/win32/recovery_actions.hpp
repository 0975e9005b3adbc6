#pragma once

// The service's recovery actions as the service manager takes them, apart
// from the handle they are set on, so that what would be passed can be seen.

#include "platform/service_control.hpp"

#include <windows.h>

namespace helper::platform::win32 {

using ChangeServiceConfig2Fn = BOOL(WINAPI*)(SC_HANDLE service, DWORD info_level, LPVOID info);

// Sets the restart actions, then the flag that makes a STOPPED report with an
// error a failure, through `change`; stops at the first call that fails. A
// restart action needs `service` opened with SERVICE_START besides
// SERVICE_CHANGE_CONFIG.
boost::system::result<void, FailedCall> apply_recovery_actions(SC_HANDLE service, const RecoveryActions& actions,
                                                               ChangeServiceConfig2Fn change);

}  // namespace helper::platform::win32
