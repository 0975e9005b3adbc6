#include "service/hub/http/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <string>

namespace {

namespace asio = boost::asio;
using helper::hub::bind_first_free_port;
namespace platform = helper::platform;

// A port another socket holds is passed over, and the one chosen stays bound
// and listening from its choice on: no other process can take it before the
// server listens, and a client can already connect.
TEST(PortChoice, TheChosenPortIsHeldFromItsChoiceOn) {
    auto taken = platform::open_loopback_listener(0, 8);
    ASSERT_TRUE(taken);
    const auto taken_port = platform::local_port(taken->get());
    ASSERT_TRUE(taken_port);

    const std::array<std::uint16_t, 2> ports{*taken_port, 0};
    auto bound = bind_first_free_port(ports);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_NE(bound->port, *taken_port);
    EXPECT_FALSE(platform::open_loopback_listener(bound->port, 8)) << "the chosen port was let go";

    asio::io_context io;
    asio::ip::tcp::socket client(io);
    boost::system::error_code ec;
    client.connect({asio::ip::address_v4::loopback(), bound->port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(bound->socket);
}

TEST(PortChoice, NoFreePortNamesEveryPortTried) {
    auto taken = platform::open_loopback_listener(0, 8);
    ASSERT_TRUE(taken);
    const auto port = platform::local_port(taken->get());
    ASSERT_TRUE(port);
    const std::array<std::uint16_t, 2> ports{*port, *port};
    const auto bound = bind_first_free_port(ports);
    ASSERT_FALSE(bound);
    const std::string tried = std::to_string(*port);
    EXPECT_TRUE(bound.error().starts_with("helper: 127.0.0.1 上无可用端口（已试 [" + tried + ", " + tried + "]）: "))
        << bound.error();
}

}  // namespace
