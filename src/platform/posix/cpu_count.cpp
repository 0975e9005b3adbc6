#include "platform/cpu_count.hpp"

#include "platform/posix/cpu_limits.hpp"
#include "platform/posix/file_system.hpp"
#include "platform/unique_handle.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace helper::platform {

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto begin = line.find_first_not_of(" \t\n", at);
        if (begin == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t\n", begin), line.size());
        out.push_back(line.substr(begin, end - begin));
        at = end;
    }
    return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Mount points escape blanks and backslashes as \ooo.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && text.size() - i > 3) {
            const auto code = text.substr(i + 1, 3);
            if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Whether a comma-separated list ("rw,cpu,cpuacct") holds `item`.
bool has_item(std::string_view list, std::string_view item) {
    while (!list.empty()) {
        const auto end = std::min(list.find(','), list.size());
        if (list.substr(0, end) == item) return true;
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return false;
}

template <class Each>
void for_each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        each(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

std::optional<unsigned> affinity_cpus() noexcept {
    // The set's size must cover the kernel's CPU numbering; grow until it does.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return std::nullopt;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const int got = ::sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (got == 0) return count > 0 ? std::optional<unsigned>(static_cast<unsigned>(count)) : std::nullopt;
        if (error != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> read_whole(const std::string& path) { return read_file_at(AT_FDCWD, path.c_str()); }

std::optional<unsigned> quota_cpus() {
    const auto mountinfo = read_whole("/proc/self/mountinfo");
    const auto cgroup = read_whole("/proc/self/cgroup");
    if (!mountinfo || !cgroup) return std::nullopt;
    // A hybrid system may show both; the tighter holds.
    std::optional<unsigned> tightest;
    for (const auto version : {Cgroup::v2, Cgroup::v1}) {
        const auto mount = cgroup_mount(*mountinfo, version);
        const auto cpus = mount ? cgroup_cpu_quota(*cgroup, version, *mount, read_whole) : std::nullopt;
        if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
    }
    return tightest;
}

}  // namespace

std::optional<unsigned> cpus_of_cpu_max(std::string_view text) {
    const auto fields = fields_of(text);
    if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
    const auto quota = number(fields[0]);
    const auto period = number(fields[1]);
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    const std::uint64_t cpus = *quota / *period + (*quota % *period != 0);
    return static_cast<unsigned>(std::min<std::uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, Cgroup version) {
    std::optional<CgroupMount> found;
    for_each_line(mountinfo, [&found, version](std::string_view line) {
        if (found) return;
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) return;
        const auto before = fields_of(line.substr(0, dash));
        const auto after = fields_of(line.substr(dash + 3));
        if (before.size() < 5 || after.empty()) return;
        if (version == Cgroup::v2 ? after[0] != "cgroup2"
                                  : after[0] != "cgroup" || after.size() < 3 || !has_item(after[2], "cpu"))
            return;
        found = CgroupMount{unescaped(before[4]), unescaped(before[3])};
    });
    return found;
}

std::optional<unsigned> cgroup_cpu_quota(std::string_view proc_self_cgroup, Cgroup version, const CgroupMount& mount,
                                         const ReadFile& read) {
    // "0::PATH" for v2; "ID:CONTROLLERS:PATH" for v1, the line whose
    // controllers include cpu.
    std::optional<std::string_view> path;
    for_each_line(proc_self_cgroup, [&path, version](std::string_view line) {
        const auto first = line.find(':');
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) return;
        const auto id = line.substr(0, first);
        const auto controllers = line.substr(first + 1, second - first - 1);
        if (version == Cgroup::v2 ? id == "0" && controllers.empty() : has_item(controllers, "cpu"))
            path = line.substr(second + 1);
    });
    if (!path || !path->starts_with('/')) return std::nullopt;
    // Below the mount's root only: a cgroup outside it (shown with "..")
    // has no files here to read.
    std::string_view root = mount.root;
    while (root.ends_with('/')) root.remove_suffix(1);
    if (!path->starts_with(root) || (path->size() > root.size() && (*path)[root.size()] != '/')) return std::nullopt;
    const std::string_view below = path->substr(root.size());
    std::vector<std::string_view> parts;
    for (std::size_t at = 0; at < below.size();) {
        const auto end = std::min(below.find('/', at), below.size());
        const auto part = below.substr(at, end - at);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(part);
        at = end + 1;
    }
    std::optional<unsigned> tightest;
    for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
        std::string dir = mount.point;
        for (std::size_t i = 0; i < depth; ++i) (dir += '/') += parts[i];
        std::optional<std::string> text;
        if (version == Cgroup::v2) {
            text = read(dir + "/cpu.max");
        } else if (auto quota = read(dir + "/cpu.cfs_quota_us")) {
            // v1 says "-1" for no quota, which no number parses as.
            if (const auto period = read(dir + "/cpu.cfs_period_us")) text = std::move(*quota) + ' ' + *period;
        }
        const auto cpus = text ? cpus_of_cpu_max(*text) : std::nullopt;
        if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
    }
    return tightest;
}

unsigned usable_cpus() noexcept {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    unsigned cpus = affinity_cpus().value_or(online > 0 ? static_cast<unsigned>(online) : 1);
    try {
        if (const auto quota = quota_cpus()) cpus = std::min(cpus, *quota);
    } catch (...) {
        // Without memory to read the cgroup files, the affinity alone.
    }
    return std::max(1u, cpus);
}

}  // namespace helper::platform
