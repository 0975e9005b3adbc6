#include "platform/cpu_count.hpp"

#include "platform/posix/cpu_limits.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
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

template <class Each>
void for_each_line(std::string_view text, Each each) {
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        each(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

std::optional<std::string> read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return text;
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

std::optional<unsigned> quota_cpus() {
    const auto mountinfo = read_whole("/proc/self/mountinfo");
    const auto cgroup = read_whole("/proc/self/cgroup");
    if (!mountinfo || !cgroup) return std::nullopt;
    const auto mount = cgroup2_mount(*mountinfo);
    if (!mount) return std::nullopt;
    return cgroup_cpu_quota(*cgroup, *mount, read_whole);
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

std::optional<CgroupMount> cgroup2_mount(std::string_view mountinfo) {
    std::optional<CgroupMount> found;
    for_each_line(mountinfo, [&found](std::string_view line) {
        if (found) return;
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) return;
        const auto before = fields_of(line.substr(0, dash));
        const auto after = fields_of(line.substr(dash + 3));
        if (before.size() < 5 || after.empty() || after[0] != "cgroup2") return;
        found = CgroupMount{unescaped(before[4]), unescaped(before[3])};
    });
    return found;
}

std::optional<unsigned> cgroup_cpu_quota(std::string_view proc_self_cgroup, const CgroupMount& mount,
                                         const ReadFile& read) {
    std::optional<std::string_view> path;
    for_each_line(proc_self_cgroup, [&path](std::string_view line) {
        if (line.starts_with("0::")) path = line.substr(3);
    });
    if (!path || !path->starts_with('/')) return std::nullopt;
    // Below the mount's root only: a cgroup outside it (shown with "..")
    // has no files here to read.
    std::string_view root = mount.root;
    while (root.ends_with('/')) root.remove_suffix(1);
    if (!path->starts_with(root) || (path->size() > root.size() && (*path)[root.size()] != '/')) return std::nullopt;
    std::string_view below = path->substr(root.size());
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
        const auto text = read(dir + "/cpu.max");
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
