#include "platform/cpu_count.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/win32/cpu_limits.hpp"

#include <windows.h>
#else
#include "platform/posix/cpu_limits.hpp"

#include <sched.h>
#endif

namespace {

using namespace helper::platform;

#ifndef _WIN32

TEST(CpuCount, CpuMaxGivesWholeCpusRoundedUp) {
    const struct {
        const char* text;
        std::optional<unsigned> cpus;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2u},
        {"150000 100000\n", 2u},
        {"50000 100000", 1u},
        {"1000 100000\n", 1u},
        {"400000 50000\n", 8u},
        {"100001 100000\n", 2u},
        {"0 100000\n", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"100000\n", std::nullopt},
        {"", std::nullopt},
        {"-100000 100000\n", std::nullopt},
        {"1e5 100000\n", std::nullopt},
        {"100000 100000 1\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << '"' << c.text << '"';
}

TEST(CpuCount, FindsTheCgroupMountsAndTheRootTheyShow) {
    const std::string hybrid =
        "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
        "29 28 0:25 / /sys/fs/cgroup/memory rw shared:8 - cgroup cgroup rw,memory\n"
        "30 28 0:26 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
        "31 28 0:27 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:10 - cgroup2 cgroup2 rw\n";
    const struct {
        std::string mountinfo;
        Cgroup version;
        std::optional<CgroupMount> mount;
    } cases[] = {
        {hybrid, Cgroup::v2, CgroupMount{"/sys/fs/cgroup/unified", "/"}},
        {hybrid, Cgroup::v1, CgroupMount{"/sys/fs/cgroup/cpu,cpuacct", "/"}},
        // A container that sees its own subtree, at a mount point with a blank.
        {"40 30 0:27 /system.slice/box.scope /mnt/my\\040cg ro - cgroup2 cgroup2 rw\n", Cgroup::v2,
         CgroupMount{"/mnt/my cg", "/system.slice/box.scope"}},
        {"37 36 0:33 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n", Cgroup::v1, std::nullopt},
        {"36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n", Cgroup::v2, std::nullopt},
        {"", Cgroup::v1, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = cgroup_mount(c.mountinfo, c.version);
        ASSERT_EQ(found.has_value(), c.mount.has_value()) << c.mountinfo;
        if (!found) continue;
        EXPECT_EQ(found->point, c.mount->point);
        EXPECT_EQ(found->root, c.mount->root);
    }
}

// The walk reads every level from the process's cgroup up to the mount's
// top and keeps the tightest quota, wherever it sits.
TEST(CpuCount, CgroupWalkTakesTheTightestQuotaOnThePathUp) {
    const CgroupMount host{"/sys/fs/cgroup", "/"};
    const CgroupMount box{"/box", "/machine.slice/box.scope"};
    const std::map<std::string, std::string> files = {
        {"/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/system.slice/a.service/cpu.max", "250000 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/user.slice/u.slice/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/user.slice/u.slice/s.scope/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/machine.slice/cpu.max", "100000 100000\n"},
        {"/box/cpu.max", "200000 100000\n"},  // a container's own top, as its namespace shows it
        {"/box/inner/cpu.max", "600000 100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/odd/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/user.slice/cpu.cfs_period_us", "100000\n"},
    };
    std::vector<std::string> asked;
    const ReadFile read = [&](const std::string& path) -> std::optional<std::string> {
        asked.push_back(path);
        const auto it = files.find(path);
        return it == files.end() ? std::nullopt : std::optional(it->second);
    };
    const CgroupMount v1{"/sys/fs/cgroup/cpu,cpuacct", "/"};
    const struct {
        const char* cgroup;
        const CgroupMount& mount;
        std::optional<unsigned> cpus;
        Cgroup version = Cgroup::v2;
    } cases[] = {
        {"0::/system.slice/a.service\n", host, 3u},
        {"0::/user.slice/u.slice/s.scope\n", host, 3u},  // the limit two levels up
        {"12:cpu,cpuacct:/x\n0::/user.slice/u.slice/s.scope\n", host, 3u},
        {"0::/machine.slice/vm.scope\n", host, 1u},
        {"0::/system.slice/b.service\n", host, std::nullopt},  // no file of its own, no limit above
        {"0::/\n", host, std::nullopt},
        {"0::/machine.slice/box.scope/inner\n", box, 2u},  // the subtree's top is the mount point
        {"0::/../other.scope\n", host, std::nullopt},      // outside what the mount shows
        {"0::/machine.slice/boxer\n", box, std::nullopt},
        {"12:cpu,cpuacct:/x\n", host, std::nullopt},  // no v2 line
        {"", host, std::nullopt},
        {"4:memory:/m\n3:cpu,cpuacct:/docker/c1\n0::/\n", v1, 2u, Cgroup::v1},
        {"3:cpu,cpuacct:/docker/c2\n", v1, 4u, Cgroup::v1},             // the parent's
        {"3:cpu,cpuacct:/user.slice\n", v1, std::nullopt, Cgroup::v1},  // "-1": none
        {"3:cpuacct:/docker/c1\n", v1, std::nullopt, Cgroup::v1},       // not the cpu controller
        {"3:cpu,cpuacct:/docker/odd\n", v1, 4u, Cgroup::v1},            // a quota without its period counts not
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup_cpu_quota(c.cgroup, c.version, c.mount, read), c.cpus) << c.cgroup;

    asked.clear();
    cgroup_cpu_quota("0::/user.slice/u.slice/s.scope\n", Cgroup::v2, host, read);
    EXPECT_EQ(asked, (std::vector<std::string>{"/sys/fs/cgroup/user.slice/u.slice/s.scope/cpu.max",
                                               "/sys/fs/cgroup/user.slice/u.slice/cpu.max",
                                               "/sys/fs/cgroup/user.slice/cpu.max", "/sys/fs/cgroup/cpu.max"}));
}

// What taskset or a service manager's CPUAffinity= leaves, not the machine.
TEST(CpuCount, FollowsTheAffinityOfTheProcess) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&before));
    EXPECT_LE(usable_cpus(), allowed);
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(usable_cpus(), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

#else

TEST(CpuCount, AffinityMaskCountsItsProcessorsOrEveryGroupWhenItSpansThem) {
    const struct {
        std::uint64_t mask;
        unsigned all_groups;
        unsigned cpus;
    } cases[] = {
        {0x1, 16, 1}, {0xF0, 16, 4}, {0x5555, 16, 8}, {~std::uint64_t{0}, 128, 64}, {0, 128, 128}, {0, 1, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(cpus_of_affinity(c.mask, c.all_groups), c.cpus) << std::hex << c.mask;
}

TEST(CpuCount, OnlyAHardJobRateCapLimits) {
    constexpr std::uint32_t enable = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE;
    constexpr std::uint32_t hard = JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    constexpr std::uint32_t weight = JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED;
    constexpr std::uint32_t min_max = 0x10;
    const struct {
        std::uint32_t flags;
        std::uint32_t rate;
        unsigned machine;
        std::optional<unsigned> cpus;
    } cases[] = {
        {enable | hard, 2500, 16, 4u},                     // a quarter of 16
        {enable | hard, 2600, 16, 5u},                     // 4.16, rounded up
        {enable | hard, 1, 16, 1u},                        // a sliver still needs a thread
        {enable | hard, 10000, 16, std::nullopt},          // the whole machine
        {hard, 2500, 16, std::nullopt},                    // not enabled
        {enable | weight, 5, 16, std::nullopt},            // a weight shares, never caps
        {enable | min_max, (5000u << 16) | 1000u, 8, 4u},  // MaxRate in the high word
        {enable | min_max, 1000u, 8, std::nullopt},        // MinRate alone
        {enable, 2500, 16, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpus_of_cpu_rate(c.flags, c.rate, c.machine), c.cpus) << c.flags << ' ' << c.rate;
}

TEST(CpuCount, FollowsTheAffinityOfTheProcess) {
    DWORD_PTR before = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &before, &system));
    EXPECT_LE(usable_cpus(), static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(before))));
    const DWORD_PTR lowest = before & (~before + 1);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
    EXPECT_EQ(usable_cpus(), 1u);
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), before));
}

#endif

}  // namespace
