// Who is at the client end of a loopback connection: the owner table's
// matching on crafted tables (Wine names no owners), and on Linux the
// kernel's answer for real sockets.
#include "platform/loopback_peer.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "platform/socket.hpp"

#include <chrono>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace helper::platform;
using test_support::net_address;
using test_support::net_port;

constexpr std::uint32_t loopback = 0x7f000001;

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

// The process is asked for only, and it is the one that holds the client's
// socket: here a child, once the parent has closed its copy.
TEST(LoopbackPeer, TheProcessIsTheOneHoldingTheClientsSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "reading other processes' descriptors needs root";
    Loopback c = connect_as(0);
    EXPECT_EQ(loopback_peer(c.ends, PeerDetail::user_and_process), (LoopbackPeer{"0", ::getpid()}));
    EXPECT_EQ(loopback_peer(c.ends), (LoopbackPeer{"0", std::nullopt}));
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the inherited client socket until told to go.
        ::close(ready[0]);
        ::close(release[1]);
        char byte = 0;
        (void)!::write(ready[1], "x", 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    c.client.reset();
    EXPECT_EQ(loopback_peer(c.ends, PeerDetail::user_and_process), (LoopbackPeer{"0", child}));
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// The search for a socket's holder on crafted process tables: links are only
// text, so each case is a folder of PID/fd/N links.
TEST(SocketHolder, FindsTheLinkOfTheInodeWithinItsLimits) {
    using Table = std::vector<std::pair<std::string, std::vector<std::string>>>;  // name, link texts
    const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const Table usual = {{"1", {"/dev/null", "socket:[7]"}},
                         {"12", {"pipe:[770]", "socket:[770]", "socket:[77]"}},
                         {"self", {"socket:[77]"}}};
    const Table alone = {{"5", {"socket:[77]"}}};
    const struct {
        const char* name;
        Table table;
        SocketHolderLimits limits;
        std::optional<std::uint32_t> pid;
    } cases[] = {
        {"among near misses", usual, {16, 16, later}, 12},
        {"nobody holds it", {{"1", {"socket:[7]", "socket:[777]"}}, {"2", {}}}, {16, 16, later}, std::nullopt},
        {"only under a name that is no pid",
         {{"self", {"socket:[77]"}}, {"thread-self", {"socket:[77]"}}},
         {16, 16, later},
         std::nullopt},
        {"a process that has gone (no fd folder)", {{"3", {}}, {"4", {"socket:[77]"}}}, {16, 16, later}, 4},
        // Each limit counts what is looked at: one holder alone needs one of each.
        {"one process, one descriptor allowed", alone, {1, 1, later}, 5},
        {"no process allowed", alone, {0, 16, later}, std::nullopt},
        {"no descriptor allowed", alone, {16, 0, later}, std::nullopt},
        {"past the deadline", usual, {16, 16, past}, std::nullopt},
    };
    for (const auto& c : cases) {
        const test_support::TempDir proc;
        for (const auto& [name, links] : c.table) {
            std::filesystem::create_directories(proc / name);
            if (name == "3") continue;
            std::filesystem::create_directory(proc / name / "fd");
            for (std::size_t i = 0; i < links.size(); ++i)
                std::filesystem::create_symlink(links[i], proc / name / "fd" / std::to_string(i));
        }
        EXPECT_EQ(socket_holder(proc.path().c_str(), 77, c.limits), c.pid) << c.name;
    }
}

#endif

TEST(LoopbackPeer, ReportsNameTheUserAndTheProcessWhereKnown) {
    EXPECT_EQ(describe_peer({"S-1-5-21-1-2-3-1001", 4242}), "user S-1-5-21-1-2-3-1001, pid 4242");
    EXPECT_EQ(describe_peer({"1000", std::nullopt}), "user 1000");
    EXPECT_EQ(describe_peer({}), "user unknown");
}

}  // namespace
