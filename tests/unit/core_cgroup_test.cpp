// Where the core's cgroup goes, and when the helper has none to divide.
#ifndef _WIN32
#include "platform/posix/core_cgroup.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace helper::platform;
using test_support::TempDir;

TEST(CoreCgroup, OwnFolderIsTheProcessesV2CgroupBelowTheMountButNeverItsRoot) {
    const std::string hybrid =
        "29 28 0:25 / /sys/fs/cgroup/memory rw shared:8 - cgroup cgroup rw,memory\n"
        "31 28 0:27 / /sys/fs/cgroup/unified rw,nosuid,nodev,noexec,relatime shared:10 - cgroup2 cgroup2 rw\n";
    const std::string unified = "35 24 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string subtree = "35 24 0:30 /payload /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw\n";
    const std::string blank = "35 24 0:30 / /mnt/c\\040g rw shared:9 - cgroup2 cgroup2 rw\n";
    const struct {
        std::string mountinfo;
        std::string cgroup;
        std::optional<std::string> folder;
    } cases[] = {
        {unified, "0::/system.slice/mirondel-helper.service\n", "/sys/fs/cgroup/system.slice/mirondel-helper.service"},
        {hybrid, "4:memory:/m\n0::/devsm-1-0\n", "/sys/fs/cgroup/unified/devsm-1-0"},
        {unified, "0::/a/\n", "/sys/fs/cgroup/a"},
        {blank, "0::/a\n", "/mnt/c g/a"},
        {subtree, "0::/payload/a\n", "/sys/fs/cgroup/a"},
        // The hierarchy's root, as the host's processes or a container's see it.
        {unified, "0::/\n", std::nullopt},
        {subtree, "0::/payload\n", std::nullopt},
        // Outside what the mount shows.
        {subtree, "0::/payloads/a\n", std::nullopt},
        {subtree, "0::/other\n", std::nullopt},
        {unified, "0::/../a\n", std::nullopt},
        // No v2 hierarchy, or the process is in none of it.
        {"29 28 0:25 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n", "0::/a\n", std::nullopt},
        {unified, "4:memory:/a\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(own_cgroup_folder(c.mountinfo, c.cgroup), c.folder) << c.mountinfo << c.cgroup;
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder standing in for the cgroup file system, whose kernel would make
// each cgroup's cgroup.procs itself.
TEST(CoreCgroup, TheHelperMovesAsideOnlyInACgroupOfItsOwn) {
    const pid_t self = ::getpid();
    const struct {
        std::string members;
        bool contained;
    } cases[] = {
        {std::to_string(self) + "\n", true},
        {"", true},
        {std::to_string(self) + "\n" + std::to_string(self + 1) + "\n", false},
        {"1\n", false},
    };
    for (const auto& c : cases) {
        const TempDir own;
        write(own / "cgroup.procs", c.members);
        fs::create_directory(own / "helper");
        write(own / "helper" / "cgroup.procs", "");
        const auto core = contain_in(own.path().string(), self);
        EXPECT_EQ(core.has_value(), c.contained) << c.members;
        if (c.contained) {
            EXPECT_TRUE(fs::is_directory(own / "core"));
            EXPECT_EQ(read(own / "helper" / "cgroup.procs"), std::to_string(self));
        } else {
            EXPECT_EQ(core.error().code, static_cast<std::uint32_t>(EBUSY));
            EXPECT_FALSE(fs::exists(own / "core"));
            EXPECT_EQ(read(own / "helper" / "cgroup.procs"), "");
        }
    }
}

TEST(CoreCgroup, ProcStatGivesParentGroupAndStartTimeWhateverTheName) {
    const std::string tail = " 0 0 0 0 0 20 0 1 0 777 4096 18";  // cmajflt .. starttime, then more
    const struct {
        std::string text;
        std::optional<CgroupMember> member;
    } cases[] = {
        {"12 (core) S 1 12 12 0 -1 4194560 0 0 0" + tail, CgroupMember{0, 1, 12, 777}},
        {"12 (a) b (c) R 40 41 41 0 -1 4194560 0 0 0" + tail, CgroupMember{0, 40, 41, 777}},
        {"12 (core) S 1 12 12 0 -1 4194560 0 0 0 0 0 0", std::nullopt},
        {"12 (core) S x 12 12 0 -1 4194560 0 0 0" + tail, std::nullopt},
        {"12 core S 1 12 12", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto m = parse_proc_stat(c.text);
        ASSERT_EQ(m.has_value(), c.member.has_value()) << c.text;
        if (!m) continue;
        EXPECT_EQ(m->parent, c.member->parent) << c.text;
        EXPECT_EQ(m->group, c.member->group) << c.text;
        EXPECT_EQ(m->start_time, c.member->start_time) << c.text;
    }
}

TEST(CoreCgroup, TheCoreIsTheOneGroupLeaderWhoseParentIsOutside) {
    // pid, parent, group
    const CgroupMember core{10, 1, 10, 5}, child{11, 10, 10, 6}, grandchild{12, 11, 10, 7};
    const CgroupMember session{13, 10, 13, 6};    // a child in a session of its own
    const CgroupMember orphan{11, 1, 10, 6};      // the core's child once the core has ended
    const CgroupMember stranger{20, 300, 20, 3};  // put there by someone else
    const struct {
        std::vector<CgroupMember> members;
        std::optional<pid_t> core;
    } cases[] = {
        {{core}, 10},
        {{child, core, grandchild, session}, 10},
        {{}, std::nullopt},
        {{orphan}, std::nullopt},
        {{core, stranger}, std::nullopt},
        {{stranger, child, core}, std::nullopt},
        {{child, grandchild}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = core_among(c.members);
        EXPECT_EQ(found ? std::optional<pid_t>(found->pid) : std::nullopt, c.core) << c.members.size();
    }
}

// A member the kernel does not let go (here: a number no process has, in a
// cgroup without cgroup.kill) costs a stop its bound, not the core slot for good.
TEST(CoreCgroup, AStopGivesUpOnACgroupThatDoesNotEmptyWithinItsBound) {
    const TempDir cgroup;
    write(cgroup / "cgroup.procs", "999999999\n");
    write(cgroup / "cgroup.events", "populated 1\nfrozen 0\n");
    const UniqueHandle folder(::open(cgroup.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    kill_cgroup(folder.get(), std::chrono::milliseconds(20));
    EXPECT_FALSE(wait_cgroup_empty(folder.get(), std::chrono::milliseconds(20)));
    write(cgroup / "cgroup.events", "populated 0\nfrozen 0\n");
    EXPECT_TRUE(wait_cgroup_empty(folder.get(), std::chrono::milliseconds(20)));
}

}  // namespace
#endif
