// Who is at the client end of a loopback connection: the owner table's
// matching on crafted tables (Wine names no owners), and on Linux the
// kernel's answer for real sockets.
#include "platform/loopback_peer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

using namespace helper::platform;

constexpr std::uint32_t loopback = 0x7f000001;

// A row as Windows fills it: network byte order, the port in the field's low
// half, whatever in its high half.
std::uint32_t net_address(std::uint32_t host) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
                                    static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    std::uint32_t field;
    std::memcpy(&field, bytes, sizeof field);
    return field;
}
std::uint32_t net_port(std::uint16_t port) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port), 0xab,
                                    0xcd};
    std::uint32_t field;
    std::memcpy(&field, bytes, sizeof field);
    return field;
}
TcpOwnerRow row(std::uint16_t local_port, std::uint16_t remote_port, std::uint32_t pid, std::uint32_t state = 5) {
    return {state, net_address(loopback), net_port(local_port), net_address(loopback), net_port(remote_port), pid};
}

TEST(TcpOwnerTable, TheClientEndIsTheRowWithOurEndsSwappedAndAnOwner) {
    // The helper listens on 49890 and accepted the client's 53000.
    const TcpConnectionEnds ours{loopback, 49890, loopback, 53000};
    const TcpOwnerRow server = row(49890, 53000, 100);
    const TcpOwnerRow client = row(53000, 49890, 4242);
    const TcpOwnerRow other_client = row(53001, 49890, 777);
    const TcpOwnerRow other_server = row(49890, 53001, 100);
    const TcpOwnerRow closed_client = row(53000, 49890, 0, 11);  // TIME-WAIT, and every row under Wine
    TcpOwnerRow elsewhere = row(53000, 49890, 999);
    elsewhere.remote_address = net_address(0x7f000002);
    const struct {
        const char* name;
        std::vector<TcpOwnerRow> rows;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"the client's row among others", {other_server, server, other_client, client}, 4242},
        {"only our own row and another connection's", {server, other_client, other_server}, std::nullopt},
        {"the client's row without an owner", {server, closed_client}, std::nullopt},
        {"an owned row after an ownerless one", {closed_client, server, client}, 4242},
        {"the same ports towards another address", {server, elsewhere}, std::nullopt},
        {"an empty table", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(client_process(c.rows, ours), c.pid) << c.name;
}

#ifndef _WIN32

struct Loopback {
    UniqueSocket listener, client, server;
    TcpConnectionEnds ends;
};

// A connection on 127.0.0.1 whose client socket is made while the thread's
// file-system uid is `fsuid`: a socket belongs to that uid.
Loopback connect_as(uid_t fsuid) {
    Loopback c;
    c.listener = UniqueSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(loopback);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(c.listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uid_t was = ::setfsuid(fsuid);
    c.client = UniqueSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setfsuid(was);
    EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    c.server = UniqueSocket(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    sockaddr_in local{}, remote{};
    len = sizeof local;
    EXPECT_EQ(::getsockname(c.server.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    len = sizeof remote;
    EXPECT_EQ(::getpeername(c.server.get(), reinterpret_cast<sockaddr*>(&remote), &len), 0);
    c.ends = {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port), ntohl(remote.sin_addr.s_addr),
              ntohs(remote.sin_port)};
    return c;
}

TEST(LoopbackPeer, IsTheUserOfTheClientsSocketWhileItHoldsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a socket of another user needs root";
    const uid_t nobody = 65534;
    {
        const Loopback own = connect_as(0);
        const Loopback other = connect_as(nobody);
        EXPECT_EQ(loopback_peer(own.ends), (LoopbackPeer{"0", std::nullopt}));
        // Our own end of the connection is root's: the answer is the client's.
        EXPECT_EQ(loopback_peer(other.ends), (LoopbackPeer{"65534", std::nullopt}));
        // Asked again on the kept socket, and asked of ends nobody has.
        EXPECT_EQ(loopback_peer(other.ends), (LoopbackPeer{"65534", std::nullopt}));
        TcpConnectionEnds unknown = other.ends;
        unknown.remote_port = own.ends.local_port;
        EXPECT_EQ(loopback_peer(unknown), LoopbackPeer{});
    }
    // A client that has closed its end leaves it to the kernel (FIN-WAIT),
    // owned by nobody any more: the uid the kernel keeps would name no caller.
    Loopback gone = connect_as(nobody);
    gone.client.reset();
    EXPECT_EQ(loopback_peer(gone.ends), LoopbackPeer{});
    EXPECT_EQ(describe_peer(loopback_peer(connect_as(nobody).ends)), "user 65534");
}

#endif

TEST(LoopbackPeer, ReportsNameTheUserAndTheProcessWhereKnown) {
    EXPECT_EQ(describe_peer({"S-1-5-21-1-2-3-1001", 4242}), "user S-1-5-21-1-2-3-1001, pid 4242");
    EXPECT_EQ(describe_peer({"1000", std::nullopt}), "user 1000");
    EXPECT_EQ(describe_peer({}), "user unknown");
}

}  // namespace
