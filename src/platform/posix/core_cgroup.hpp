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

#include <optional>
#include <string>
#include <string_view>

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

// Ends every process in the cgroup `folder` (an open folder): cgroup.kill,
// or on kernels without it SIGKILL to each member until none is left.
void kill_cgroup(int folder) noexcept;

// Waits until the cgroup `folder` holds no process ("populated 0").
void wait_cgroup_empty(int folder) noexcept;

}  // namespace helper::platform
