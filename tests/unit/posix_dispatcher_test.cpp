#ifndef _WIN32
#include "platform/service_control.hpp"
#include "platform/unique_handle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace pf = helper::platform;

// Takes every free number up to the highest open descriptor and one more,
// so that the next descriptors made are numbered from the last one held + 1.
std::vector<pf::UniqueHandle> fill_descriptor_holes() {
    int top = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        top = std::max(top, std::stoi(entry.path().filename().string()));
    std::vector<pf::UniqueHandle> held;
    while (held.empty() || held.back().get() <= top) {
        pf::UniqueHandle fd(::dup(0));
        if (!fd) break;
        held.push_back(std::move(fd));
    }
    return held;
}

int main_ran = 0;
void count_run() { ++main_ran; }

// The dispatcher makes its descriptors in a fixed order: the signalfd, the
// loop's eventfd, its copy for the STOPPED report, the service main's eventfd.
// With room for the first two only, the copy fails, and the dispatcher must
// say so rather than run a service whose STOPPED report ends nothing.
TEST(PosixDispatcher, AFailedCopyOfItsEventIsReportedBeforeTheServiceRuns) {
    pf::UniqueHandle controller(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(controller);
    const std::string name = "@dispatcher-test-" + std::to_string(::getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path + 1, name.size() - 1, 1);
    ASSERT_EQ(::bind(controller.get(), reinterpret_cast<const sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);

    // Every number below `first` is taken, so the dispatcher's next
    // descriptors are first, first + 1, ... and the limit stops the third.
    const auto held = fill_descriptor_holes();
    ASSERT_FALSE(held.empty());
    ASSERT_GT(held.back().get(), 2);
    const int first = held.back().get() + 1;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(first + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto result = pf::run_service_dispatcher("mirondelHelperService", count_run);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    sigset_t controls;
    sigemptyset(&controls);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&controls, s);
    pthread_sigmask(SIG_UNBLOCK, &controls, nullptr);
    ::unsetenv("NOTIFY_SOCKET");

    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().call, "StartServiceCtrlDispatcher (eventfd)");
    EXPECT_EQ(result.error().error.code, static_cast<std::uint32_t>(EMFILE));
    EXPECT_EQ(main_ran, 0);
    // Nothing was registered either.
    EXPECT_FALSE(pf::register_control_handler("mirondelHelperService", nullptr, nullptr));
}

// sd_notify sends only to an absolute path or an abstract name; a socket
// named relative to the working folder would take the probe and then no report.
TEST(PosixDispatcher, ARelativeNotifySocketIsNoController) {
    const auto folder = std::filesystem::temp_directory_path() / ("dispatcher-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    pf::UniqueHandle controller(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(controller);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string("notify.sock").copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(controller.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", "notify.sock", 1);
    main_ran = 0;
    const auto result = pf::run_service_dispatcher("mirondelHelperService", count_run);
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);

    ASSERT_FALSE(result);
    EXPECT_STREQ(result.error().call, "StartServiceCtrlDispatcher (NOTIFY_SOCKET)");
    EXPECT_EQ(result.error().error.code, 1063u);
    EXPECT_EQ(main_ran, 0);
}

}  // namespace
#endif
