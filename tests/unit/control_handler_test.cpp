#include "platform/service_control.hpp"
#include "service/windows/service_host.hpp"

#include <gtest/gtest.h>

namespace {

using helper::host::control_handler;
using helper::host::HandlerState;
namespace pf = helper::platform;

TEST(ControlHandler, StopSendsTheSignalOnceAndIsAnsweredZero) {
    auto [sender, receiver] = helper::hub::ShutdownSignal::make();
    HandlerState state;
    state.sender.emplace(std::move(sender));
    int fired = 0;
    receiver.on_fire([&] { ++fired; });

    EXPECT_EQ(control_handler(pf::service_control::stop, &state), 0u);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(state.sender.has_value());
    EXPECT_EQ(control_handler(pf::service_control::stop, &state), 0u);
    EXPECT_EQ(fired, 1);
}

TEST(ControlHandler, InterrogateChangesNothing) {
    auto [sender, receiver] = helper::hub::ShutdownSignal::make();
    HandlerState state;
    state.sender.emplace(std::move(sender));
    int fired = 0;
    receiver.on_fire([&] { ++fired; });
    EXPECT_EQ(control_handler(pf::service_control::interrogate, &state), 0u);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(state.sender.has_value());
}

TEST(ControlHandler, EveryOtherCodeIsNotImplemented) {
    auto [sender, receiver] = helper::hub::ShutdownSignal::make();
    HandlerState state;
    state.sender.emplace(std::move(sender));
    int fired = 0;
    receiver.on_fire([&] { ++fired; });
    for (std::uint32_t code : {2u, 3u, 5u, 6u, 7u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 32u, 128u, 200u, 255u, 256u,
                               0u, 0xFFFFFFFFu})
        EXPECT_EQ(control_handler(code, &state), 120u) << "control " << code;
    EXPECT_EQ(fired, 0);
}

TEST(ShutdownSignal, DiscardingTheSenderFiresTheReceiver) {
    auto [sender, receiver] = helper::hub::ShutdownSignal::make();
    int fired = 0;
    receiver.on_fire([&] { ++fired; });
    { auto gone = std::move(sender); }
    EXPECT_EQ(fired, 1);
    receiver.on_fire([&] { ++fired; });  // already fired: runs at once
    EXPECT_EQ(fired, 2);
}

}  // namespace
