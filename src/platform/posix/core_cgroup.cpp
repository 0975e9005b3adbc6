/*
 * Splits the helper's own cgroup into one part for itself and one for the cores, and ends or waits
 * for what runs in the latter. The first call of cores_cgroup() reads this process's mount and
 * cgroup texts, own_cgroup_folder() makes a path of them, and contain_in() divides that folder.
 * The descriptor this yields is the one kill_cgroup() and wait_cgroup_empty() open their control
 * files under. A kill does not wait for the processes to go, so the wait comes after it. The
 * parsers and core_among() work on their arguments alone.
 */
#include "platform/posix/core_cgroup.hpp"

#include "platform/posix/cpu_limits.hpp"
#include "platform/posix/file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper::platform {
namespace {

bool write_at(int folder, const char* name, std::string_view text) {
    const UniqueHandle fd(::openat(folder, name, O_WRONLY | O_CLOEXEC));
    if (!fd) return false;
    ssize_t n;
    // The text goes out in one write: a short count is reported as failure, not continued, since a
    // control file takes each write as a request of its own.
    do n = ::write(fd.get(), text.data(), text.size());
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

}  // namespace

std::vector<pid_t> members_of(std::string_view text) {
    std::vector<pid_t> pids;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        pid_t pid = 0;
        const auto line = text.substr(0, end);
        // A line that is no number is skipped, and so is 0: kill(0, ...) would signal the helper's
        // own process group.
        if (std::from_chars(line.data(), line.data() + line.size(), pid).ec == std::errc() && pid > 0)
            pids.push_back(pid);
        // A last line without a newline has end == size, so the step past the newline is capped.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return pids;
}

// The pid stays 0 here, for the caller to fill in.
std::optional<CgroupMember> parse_proc_stat(std::string_view text) {
    // The name in parentheses may hold blanks and parentheses itself.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        while (text.starts_with(' ')) text.remove_prefix(1);
        const auto end = std::min(text.find(' '), text.size());
        if (end > 0) fields.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    // After the name: state, parent, group, ...; the start time is field 22.
    if (fields.size() < 20) return std::nullopt;
    CgroupMember m;
    const auto number = [&](std::size_t i, auto& value) {
        const auto f = fields[i];
        return std::from_chars(f.data(), f.data() + f.size(), value).ec == std::errc();
    };
    // The list starts at field 3, the state, so an index is the field's number less 3: parent 4 -
    // 3 = 1, group 5 - 3 = 2, start time 22 - 3 = 19.
    if (!number(1, m.parent) || !number(2, m.group) || !number(19, m.start_time)) return std::nullopt;
    return m;
}

std::optional<CgroupMember> core_among(std::span<const CgroupMember> members) {
    std::optional<CgroupMember> root;
    for (const auto& m : members) {
        const bool parent_inside =
            std::any_of(members.begin(), members.end(), [&](const CgroupMember& o) { return o.pid == m.parent; });
        if (parent_inside) continue;
        // A descendant whose parent ended may be given a parent outside the cgroup; it then counts
        // as a second root, and the answer is none.
        if (root || m.group != m.pid) return std::nullopt;
        root = m;
    }
    return root;
}

std::optional<std::string> own_cgroup_folder(std::string_view mountinfo, std::string_view proc_self_cgroup) {
    const auto mount = cgroup_mount(mountinfo, Cgroup::v2);
    if (!mount) return std::nullopt;
    std::optional<std::string_view> path;
    while (!proc_self_cgroup.empty()) {
        const auto end = std::min(proc_self_cgroup.find('\n'), proc_self_cgroup.size());
        if (const auto line = proc_self_cgroup.substr(0, end); line.starts_with("0::")) path = line.substr(3);
        proc_self_cgroup.remove_prefix(std::min(end + 1, proc_self_cgroup.size()));
    }
    if (!path || !path->starts_with('/')) return std::nullopt;
    std::string_view root = mount->root;
    while (root.ends_with('/')) root.remove_suffix(1);
    // The match must end at a whole component: with root "/a", the path "/a/b" passes and "/ab"
    // does not. A root of "/" was trimmed to nothing above, so every absolute path passes.
    if (!path->starts_with(root) || (path->size() > root.size() && (*path)[root.size()] != '/')) return std::nullopt;
    std::string_view below = path->substr(root.size());
    while (below.ends_with('/')) below.remove_suffix(1);
    // ".." leads out of what the mount shows.
    if (below.empty() || below.find("/..") != std::string_view::npos) return std::nullopt;
    std::string point = mount->point;
    while (point.ends_with('/')) point.pop_back();
    // Mount point "/sys/fs/cgroup", root "/" and the line "0::/x/y" give "/sys/fs/cgroup/x/y".
    return point + std::string(below);
}

boost::system::result<UniqueHandle, OsError> contain_in(const std::string& own, pid_t self) {
    const UniqueHandle folder(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return last_os_error();
    const auto members = read_file_at(folder.get(), "cgroup.procs");
    if (!members) return last_os_error();
    // Looked at before anything is made, so a refusal leaves the folder as it was.
    for (const pid_t pid : members_of(*members))
        if (pid != self) return os_error(EBUSY);
    for (const char* leaf : {"helper", "core"})
        if (::mkdirat(folder.get(), leaf, 0755) != 0 && errno != EEXIST) return last_os_error();
    // Moves the whole process, all its threads included. From here on /proc/self/cgroup names
    // OWN/helper.
    if (!write_at(folder.get(), "helper/cgroup.procs", std::to_string(self))) return last_os_error();
    UniqueHandle core(::openat(folder.get(), "core", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!core) return last_os_error();
    return core;
}

void kill_cgroup(int folder, std::chrono::milliseconds bound) noexcept {
    if (write_at(folder, "cgroup.kill", "1")) return;
    // Kernels before 5.14. A member may start another meanwhile, so again
    // until none is left; a member is in the cgroup when its number is read,
    // and only root can move a process into the cgroup or out.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    try {
        while (std::chrono::steady_clock::now() < deadline) {
            const auto members = read_file_at(folder, "cgroup.procs");
            // A list that cannot be read counts as empty and ends the loop; whether the cgroup is
            // really empty is for wait_cgroup_empty() to tell.
            const auto pids = members ? members_of(*members) : std::vector<pid_t>{};
            if (pids.empty()) return;
            for (const pid_t pid : pids) ::kill(pid, SIGKILL);
            ::sched_yield();
        }
    } catch (...) {
        // Without memory the rest is left to the wait.
    }
}

bool wait_cgroup_empty(int folder, std::chrono::milliseconds bound) noexcept {
    const UniqueHandle events(::openat(folder, "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (!events) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        char buffer[256];
        // Read from offset 0 so that each round sees the current state through the same
        // descriptor.
        const ssize_t n = ::pread(events.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        const std::string_view text(buffer, static_cast<std::size_t>(n));
        if (text.find("populated 1") == std::string_view::npos) return true;
        // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would give 0 and end the
        // wait early. The state is read before the time is checked, so even a bound of zero gets
        // one look.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // The kernel flags the file as changed to a poller: a change after
        // the read above wakes the poll at once.
        pollfd changed{events.get(), POLLPRI, 0};
        if (::poll(&changed, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
}

int cores_cgroup() noexcept {
    // Run once, with concurrent first callers waiting for it: a second run would find the process
    // in OWN/helper and divide that instead. A failure is kept too and not tried again.
    static const UniqueHandle folder = core_cgroup_of_this_process();
    return folder.get();
}

UniqueHandle core_cgroup_of_this_process() noexcept {
    try {
        const auto mountinfo = read_file_at(AT_FDCWD, "/proc/self/mountinfo");
        const auto cgroup = read_file_at(AT_FDCWD, "/proc/self/cgroup");
        if (!mountinfo || !cgroup) return {};
        const auto own = own_cgroup_folder(*mountinfo, *cgroup);
        if (!own) return {};
        auto core = contain_in(*own, ::getpid());
        return core ? std::move(*core) : UniqueHandle{};
    } catch (...) {
        return {};
    }
}

}  // namespace helper::platform
