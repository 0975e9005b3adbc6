#pragma once

// The Linux sources of the usable CPU count, from the texts the kernel gives,
// so that crafted ones can be tried.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace helper::platform {

// Whole CPUs a cgroup's cpu.max ("QUOTA PERIOD", or "max PERIOD" for none)
// allows, rounded up: a quota of 1.5 CPUs still keeps two threads busy part
// of the time. None when unlimited or not understood.
std::optional<unsigned> cpus_of_cpu_max(std::string_view text);

enum class Cgroup { v1, v2 };

// Where a cgroup hierarchy is mounted, from /proc/self/mountinfo: v2's, or
// v1's with the cpu controller. The mount point and the cgroup it shows as
// its root ("/" unless a container sees a subtree).
struct CgroupMount {
    std::string point;
    std::string root;
};
std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, Cgroup version);

// The tightest quota from the process's cgroup (its line of
// /proc/self/cgroup) up to the top of what the mount shows: cpu.max on v2,
// cpu.cfs_quota_us and cpu.cfs_period_us on v1, each file read through
// `read` (none when it cannot be). A parent's quota bounds all of its
// children, so the walk does not stop at the first limited level.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<unsigned> cgroup_cpu_quota(std::string_view proc_self_cgroup, Cgroup version, const CgroupMount& mount,
                                         const ReadFile& read);

}  // namespace helper::platform
