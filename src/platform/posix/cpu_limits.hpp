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

// Where the cgroup v2 hierarchy is mounted, from /proc/self/mountinfo: the
// mount point and the cgroup it shows as its root ("/" unless a container
// sees a subtree).
struct CgroupMount {
    std::string point;
    std::string root;
};
std::optional<CgroupMount> cgroup2_mount(std::string_view mountinfo);

// The tightest cpu.max from the process's cgroup (its "0::" line of
// /proc/self/cgroup) up to the top of what the mount shows, each file read
// through `read` (none when it cannot be). A parent's quota bounds all of
// its children, so the walk does not stop at the first limited level.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<unsigned> cgroup_cpu_quota(std::string_view proc_self_cgroup, const CgroupMount& mount,
                                         const ReadFile& read);

}  // namespace helper::platform
