#include "platform/service_control.hpp"
#include "service/windows/service_host.hpp"

#include <gtest/gtest.h>

#include <vector>

#ifndef _WIN32
#include <cerrno>
#endif

namespace {

using helper::host::control_handler;
using helper::host::HandlerState;
namespace pf = helper::platform;

// A handler state holding a fresh sender, and a count of the receiver's firings.
class ControlHandler : public ::testing::Test {
protected:
    ControlHandler() {
        auto [sender, receiver] = helper::hub::ShutdownSignal::make();
        state.sender.emplace(std::move(sender));
        subscription = receiver.on_fire([this] { ++fired; });
    }
    HandlerState state;
    int fired = 0;
    helper::hub::ShutdownSignal::Subscription subscription;
};

TEST_F(ControlHandler, StopSendsTheSignalOnceAndIsAnsweredZero) {
    EXPECT_EQ(control_handler(pf::service_control::stop, &state), 0u);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(state.sender.has_value());
    EXPECT_EQ(control_handler(pf::service_control::stop, &state), 0u);
    EXPECT_EQ(fired, 1);
}

TEST_F(ControlHandler, OnlyTheFirstStopIsReportedPendingAndBeforeTheSignal) {
    std::vector<int> seen;  // fired count at each report
    state.stop_pending = [&] { seen.push_back(fired); };
    EXPECT_EQ(control_handler(pf::service_control::interrogate, &state), 0u);
    EXPECT_EQ(control_handler(200, &state), 120u);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(control_handler(pf::service_control::stop, &state), 0u);
    EXPECT_EQ(control_handler(pf::service_control::stop, &state), 0u);
    EXPECT_EQ(seen, std::vector<int>{0});
    EXPECT_EQ(fired, 1);
}

TEST_F(ControlHandler, InterrogateChangesNothing) {
    EXPECT_EQ(control_handler(pf::service_control::interrogate, &state), 0u);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(state.sender.has_value());
}

TEST_F(ControlHandler, EveryOtherCodeIsNotImplemented) {
    for (std::uint32_t code : {2u, 3u, 5u, 6u, 7u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 32u, 128u, 200u, 255u, 256u,
                               0u, 0xFFFFFFFFu})
        EXPECT_EQ(control_handler(code, &state), 120u) << "control " << code;
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(state.sender.has_value());
}

// Without the service manager's dispatcher there is nothing to register with.
TEST(ServiceControl, RegisteringOutsideTheDispatcherReturnsTheSystemsError) {
#ifdef _WIN32
    constexpr std::uint32_t expected = 1060;  // ERROR_SERVICE_DOES_NOT_EXIST
#else
    constexpr std::uint32_t expected = ENOTCONN;
#endif
    const auto handle = pf::register_control_handler("mirondelHelperService", control_handler, nullptr);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().code, expected);
    EXPECT_EQ(handle.error().text(), pf::os_error(expected).text());
}

}  // namespace
