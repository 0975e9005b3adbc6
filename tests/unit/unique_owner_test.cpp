#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

#include "platform/socket.hpp"
#include "platform/unique_handle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace pf = helper::platform;

// Records every close, so that a double close or a lost one shows.
struct CountingKind {
    using Native = int;
    static int invalid() noexcept { return -1; }
    static bool valid(int h) noexcept { return h >= 0; }
    static void close(int h) noexcept { closed.push_back(h); }
    static inline std::vector<int> closed;
};
using Owner = pf::UniqueOwner<CountingKind>;

TEST(UniqueOwner, ClosesEveryObjectOnceWhateverHandsItOn) {
    CountingKind::closed.clear();
    {
        Owner a(1);
        Owner b(std::move(a));
        EXPECT_FALSE(a);
        Owner c(2);
        c = std::move(b);  // 2 goes, 1 moves on
        EXPECT_EQ(c.get(), 1);
        Owner d(3);
        EXPECT_EQ(d.release(), 3);  // handed over, not closed
        EXPECT_FALSE(d);
        Owner e(4);
        e.reset(5);
        Owner f(-7);  // any invalid value is "none"
        EXPECT_FALSE(f);
        EXPECT_EQ(f.get(), -1);
        EXPECT_EQ(CountingKind::closed, (std::vector<int>{2, 4}));
    }
    EXPECT_EQ(CountingKind::closed, (std::vector<int>{2, 4, 5, 1}));
}

#ifdef _WIN32
constexpr std::uint32_t address_in_use = WSAEADDRINUSE;
#else
constexpr std::uint32_t address_in_use = EADDRINUSE;
#endif

// The socket's owner is what holds the port: moving it on keeps the port
// taken, and the last owner's end frees it.
TEST(LoopbackListener, HoldsItsPortExactlyAsLongAsItsOwner) {
    auto first = pf::open_loopback_listener(0, 4);
    ASSERT_TRUE(first) << first.error().text();
    const auto port = pf::local_port(first->get());
    ASSERT_TRUE(port) << port.error().text();
    ASSERT_NE(*port, 0);

    auto taken = [&] {
        auto other = pf::open_loopback_listener(*port, 4);
        if (other) return false;
        EXPECT_EQ(other.error().code, address_in_use) << other.error().text();
        EXPECT_TRUE(other.error().text().ends_with(" (os error " + std::to_string(address_in_use) + ")"))
            << other.error().text();
        return true;
    };
    EXPECT_TRUE(taken());
    {
        pf::UniqueSocket moved = std::move(*first);
        EXPECT_TRUE(taken());
    }
    EXPECT_FALSE(taken());
}

}  // namespace
