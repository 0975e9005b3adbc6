// Taking over the core that an earlier helper left in the cores' cgroup.
#include "platform/posix/core_cgroup.hpp"
#include "platform/posix/file_system.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace helper::platform {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
bool alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0u) == 0; }

std::optional<CgroupMember> member(pid_t pid) {
    const auto text = read_file_at(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str());
    auto m = text ? parse_proc_stat(*text) : std::nullopt;
    if (m) m->pid = pid;
    return m;
}

bool in_cgroup(int folder, pid_t pid) {
    const auto procs = read_file_at(folder, "cgroup.procs");
    if (!procs) return false;
    for (const pid_t p : members_of(*procs))
        if (p == pid) return true;
    return false;
}

bool runs_the_core(pid_t pid, std::string_view expected_digest) {
    const UniqueHandle exe(::open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (!exe) return false;
    Sha256 sha;
    std::vector<std::byte> block(std::size_t{128} * 1024);
    for (;;) {
        const ssize_t n = ::read(exe.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        sha.update(std::span<const std::byte>(block.data(), static_cast<std::size_t>(n)));
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string digest;
    for (const std::uint8_t b : sha.finish()) {
        digest += hex[b >> 4];
        digest += hex[b & 0x0f];
    }
    return digest == expected_digest;
}

// The checks in this order leave no window for a reused number: the pidfd is
// taken first, and each look through /proc/PID is confirmed by the pidfd
// still naming a live process afterwards (a number is not reused while its
// process lives).
std::optional<ChildProcess> take_over(int folder, const CgroupMember& core, std::string_view expected_digest) {
    const auto self = member(::getpid());
    // One started after this helper is no earlier helper's.
    if (!self || core.start_time > self->start_time) return std::nullopt;
    UniqueHandle pidfd(pidfd_open(core.pid));
    if (!pidfd) return std::nullopt;
    const auto again = member(core.pid);
    if (!again || again->start_time != core.start_time || again->group != core.group) return std::nullopt;
    if (!in_cgroup(folder, core.pid) || !runs_the_core(core.pid, expected_digest) || !alive(pidfd.get()))
        return std::nullopt;
    UniqueHandle held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!held) return std::nullopt;
    return ChildProcess(core.pid, std::move(pidfd), std::move(held), true);
}

}  // namespace

std::optional<ChildProcess> adopt_running_core(std::string_view, std::string_view expected_digest) noexcept {
    try {
        const int folder = cores_cgroup();
        if (folder < 0) return std::nullopt;
        const auto procs = read_file_at(folder, "cgroup.procs");
        if (!procs) return std::nullopt;
        std::vector<CgroupMember> members;
        for (const pid_t pid : members_of(*procs))
            if (auto m = member(pid)) members.push_back(*m);
        if (members.empty()) return std::nullopt;
        if (const auto core = core_among(members))
            if (auto adopted = take_over(folder, *core, expected_digest)) return adopted;
        // A tree without its core, or processes no helper put there: a stop
        // could reach none of them, so none runs on.
        kill_cgroup(folder);
        wait_cgroup_empty(folder);
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace helper::platform
