// What the reservation calls are given and how their answers are taken,
// captured in place of iphlpapi's (Wine has neither call).
#ifdef _WIN32
#include "platform/win32/port_reservation.hpp"
#include "service/hub/http/listener.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using helper::platform::PortsNotReserved;
using helper::platform::win32::reserve_ports_with;

struct Calls {
    std::vector<std::pair<USHORT, USHORT>> created, looked_up;  // (first port as passed, count)
    bool tokens_given = true;
    std::map<std::uint16_t, ULONG> create_answer, lookup_answer;  // by port; NO_ERROR otherwise
};
Calls calls;

std::uint16_t host_order(USHORT network) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&network);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

ULONG answer(const std::map<std::uint16_t, ULONG>& answers, USHORT port) {
    const auto found = answers.find(host_order(port));
    return found == answers.end() ? NO_ERROR : found->second;
}

ULONG WINAPI create(USHORT port, USHORT count, PULONG64 token) {
    calls.created.emplace_back(port, count);
    calls.tokens_given = calls.tokens_given && token != nullptr;
    return answer(calls.create_answer, port);
}

ULONG WINAPI lookup(USHORT port, USHORT count, PULONG64 token) {
    calls.looked_up.emplace_back(port, count);
    calls.tokens_given = calls.tokens_given && token != nullptr;
    return answer(calls.lookup_answer, port);
}

TEST(PortReservation, EachPortOfTheTableIsReservedAloneItsNumberInNetworkByteOrder) {
    calls = {};
    EXPECT_TRUE(reserve_ports_with(helper::hub::port_table, create, lookup).empty());
    // 49890 is 0xC2E2: the first byte in memory is the high one.
    const std::vector<std::pair<USHORT, USHORT>> expected = {
        {0xE2C2, 1}, {0xAAC3, 1}, {0x0EC4, 1}, {0x72C4, 1}, {0xD6C4, 1}};
    EXPECT_EQ(calls.created, expected);
    EXPECT_TRUE(calls.looked_up.empty());
    EXPECT_TRUE(calls.tokens_given);
}

TEST(PortReservation, OnlyAPortReservedBeforeCountsAsReserved) {
    struct Case {
        const char* name;
        ULONG created, looked_up;
        bool with_lookup;
        std::vector<std::uint16_t> left;  // the ports reported, each alone
        std::size_t lookups;
    } cases[] = {
        {"reserved before", ERROR_SHARING_VIOLATION, NO_ERROR, true, {}, 1},
        // The same answer for a port another program holds.
        {"in use", ERROR_SHARING_VIOLATION, ERROR_NOT_FOUND, true, {50090}, 1},
        {"in use, no lookup call", ERROR_SHARING_VIOLATION, NO_ERROR, false, {50090}, 0},
        {"not an administrator", ERROR_ACCESS_DENIED, NO_ERROR, true, {50090}, 0},
    };
    for (const auto& c : cases) {
        calls = {};
        calls.create_answer[50090] = c.created;
        calls.lookup_answer[50090] = c.looked_up;
        const auto left = reserve_ports_with(helper::hub::port_table, create, c.with_lookup ? lookup : nullptr);
        std::vector<std::uint16_t> ports;
        for (const auto& l : left) {
            ASSERT_EQ(l.ports.size(), 1u) << c.name;
            ports.push_back(l.ports[0]);
            EXPECT_EQ(std::string(l.failure.call), "CreatePersistentTcpPortReservation") << c.name;
            // The error of the reservation, not of the lookup.
            EXPECT_EQ(l.failure.error.code, c.created) << c.name;
            EXPECT_NE(l.failure.error.message, "") << c.name;
        }
        EXPECT_EQ(ports, c.left) << c.name;
        // The ports after a failed one are tried too.
        EXPECT_EQ(calls.created.size(), helper::hub::port_table.size()) << c.name;
        EXPECT_EQ(calls.looked_up.size(), c.lookups) << c.name;
        if (c.lookups) {
            EXPECT_EQ(host_order(calls.looked_up[0].first), 50090) << c.name;
        }
    }
}

}  // namespace
#endif
