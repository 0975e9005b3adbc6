#pragma once

// The cgroup that holds the core and everything it starts (Linux), so that a
// stop ends them as a whole. It lives beneath the helper's own cgroup, which
// the service manager delegates to the helper (systemd: Delegate=yes):
//
//   OWN/helper  the helper itself (a cgroup with children holds no process)
//   OWN/core    every core and its descendants; no controllers are enabled
//
// A later helper finds the core again in OWN/core; only root may write there.

#include "platform/os_error.hpp"
#include "platform/unique_handle.hpp"

#include <boost/system/result.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace helper::platform {

// The folder of the process's cgroup v2, from /proc/self/mountinfo and
// /proc/self/cgroup. None without a v2 hierarchy, for a cgroup outside what
// the mount shows, and for the hierarchy's root, which is never the helper's
// to divide.
std::optional<std::string> own_cgroup_folder(std::string_view mountinfo, std::string_view proc_self_cgroup);

// Moves the process `self` into OWN/helper and returns the folder OWN/core
// (both made when missing). Refused (EBUSY) while OWN holds another process:
// a cgroup that is not the helper's alone was not delegated to it.
boost::system::result<UniqueHandle, OsError> contain_in(const std::string& own, pid_t self);

// contain_in() this process's own cgroup: the folder of the cores' cgroup, or none where there is no delegated cgroup
// (no v2, the hierarchy's root, a cgroup shared with others, not writable).
UniqueHandle core_cgroup_of_this_process() noexcept;

// The cores' cgroup of this process, made at the first call, when the helper
// moves itself out of its own cgroup; -1 where it has no delegated cgroup.
// Held for the life of the process.
int cores_cgroup() noexcept;

// The numbers of a cgroup.procs text, one a line.
std::vector<pid_t> members_of(std::string_view text);

// A process of the cores' cgroup as /proc/PID/stat tells it.
struct CgroupMember {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t group = 0;                    // its process group
    unsigned long long start_time = 0;  // clock ticks after boot
};

// The fields of a /proc/PID/stat text; none when it is malformed.
std::optional<CgroupMember> parse_proc_stat(std::string_view text);

// The core among `members`, the whole of the cores' cgroup: the one member
// whose parent is outside it (the helper that created it, or whoever took it
// over when that helper ended) and that leads its own process group, as every
// core is made to. None when no member or more than one is such: what runs
// there then is no tree grown from one core.
std::optional<CgroupMember> core_among(std::span<const CgroupMember> members);

// How long a stop spends on the processes of the cores' cgroup once they are
// killed. A killed process goes within milliseconds unless the kernel holds it
// (an unanswered network file system); the core slot is not held for good for
// that, and a later stop or start kills what is left again.
inline constexpr std::chrono::milliseconds cgroup_empty_bound{10'000};

// Ends every process in the cgroup `folder` (an open folder): cgroup.kill,
// or on kernels without it SIGKILL to each member until none is left or
// `bound` has passed.
void kill_cgroup(int folder, std::chrono::milliseconds bound = cgroup_empty_bound) noexcept;

// Waits until the cgroup `folder` holds no process ("populated 0"), for at
// most `bound`. Whether it was seen empty.
bool wait_cgroup_empty(int folder, std::chrono::milliseconds bound = cgroup_empty_bound) noexcept;

}  // namespace helper::platform
