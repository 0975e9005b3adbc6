// What the service manager is given for the helper's recovery actions,
// captured in place of ChangeServiceConfig2W (Wine takes the actions and
// stores nothing, and refuses the flag).
#ifdef _WIN32
#include "platform/win32/recovery_actions.hpp"
#include "service/windows/service_host.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Calls {
    std::vector<DWORD> levels;
    std::vector<SC_HANDLE> services;
    std::vector<std::pair<DWORD, DWORD>> actions;  // (type, delay in ms)
    std::optional<DWORD> reset_period_s;
    bool texts_left_alone = false;  // no reboot message, no command
    std::optional<BOOL> flag;
    DWORD failing_level = 0;  // answered with ERROR_INVALID_LEVEL, as Wine does for the flag
};
Calls calls;

BOOL WINAPI capture(SC_HANDLE service, DWORD level, LPVOID info) {
    calls.levels.push_back(level);
    calls.services.push_back(service);
    if (level == calls.failing_level) {
        ::SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        const auto& f = *static_cast<const SERVICE_FAILURE_ACTIONSW*>(info);
        for (DWORD i = 0; i < f.cActions; ++i)
            calls.actions.emplace_back(f.lpsaActions[i].Type, f.lpsaActions[i].Delay);
        calls.reset_period_s = f.dwResetPeriod;
        calls.texts_left_alone = f.lpRebootMsg == nullptr && f.lpCommand == nullptr;
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        calls.flag = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
    }
    return TRUE;
}

const auto service = reinterpret_cast<SC_HANDLE>(0x1234);

TEST(RecoveryActions, TheHelpersAreRestartsAfter5sThen30sResetAfterADayAndCountErrorStops) {
    calls = {};
    ASSERT_TRUE(helper::platform::win32::apply_recovery_actions(service, helper::host::recovery_actions(), capture));
    EXPECT_EQ(calls.levels, (std::vector<DWORD>{SERVICE_CONFIG_FAILURE_ACTIONS, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG}));
    EXPECT_EQ(calls.services, (std::vector<SC_HANDLE>{service, service}));
    // The last action stands for every further failure.
    EXPECT_EQ(calls.actions,
              (std::vector<std::pair<DWORD, DWORD>>{{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}}));
    EXPECT_EQ(calls.reset_period_s, 86400u);
    EXPECT_TRUE(calls.texts_left_alone);
    EXPECT_EQ(calls.flag, TRUE);
}

TEST(RecoveryActions, AFailedCallIsNamedWithItsErrorAndNothingFollowsIt) {
    struct Case {
        DWORD failing_level;
        const char* call;
        std::size_t calls_made;
    } cases[] = {
        {SERVICE_CONFIG_FAILURE_ACTIONS, "ChangeServiceConfig2W (SERVICE_CONFIG_FAILURE_ACTIONS)", 1},
        {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, "ChangeServiceConfig2W (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)", 2},
    };
    for (const auto& c : cases) {
        calls = {};
        calls.failing_level = c.failing_level;
        const auto applied =
            helper::platform::win32::apply_recovery_actions(service, helper::host::recovery_actions(), capture);
        ASSERT_FALSE(applied) << c.call;
        EXPECT_EQ(std::string(applied.error().call), c.call);
        EXPECT_EQ(applied.error().error.code, static_cast<std::uint32_t>(ERROR_INVALID_LEVEL)) << c.call;
        EXPECT_EQ(calls.levels.size(), c.calls_made) << c.call;
    }
}

}  // namespace
#endif
