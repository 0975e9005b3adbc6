#include "platform/posix/file_system.hpp"

#include "platform/unique_handle.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <linux/magic.h>

namespace helper::platform {
namespace {

struct Kind {
    std::uint32_t magic;
    std::string_view name;
    bool stores_content;
};

// Local disk file systems that keep ownership and modes, the memory ones the
// system itself fills (/run, /tmp, the initramfs) and the read-only images and
// overlays containers run from. Removable media formats (FAT, exFAT, NTFS,
// ISO 9660, UDF) are left out: their owners and modes are whatever the mount
// says, not what the folder chain check needs.
constexpr std::array kinds{
    Kind{EXT4_SUPER_MAGIC, "ext2/3/4", true},  // the three share their magic
    Kind{XFS_SUPER_MAGIC, "xfs", true},
    Kind{BTRFS_SUPER_MAGIC, "btrfs", true},
    Kind{F2FS_SUPER_MAGIC, "f2fs", true},
    Kind{TMPFS_MAGIC, "tmpfs", true},
    Kind{RAMFS_MAGIC, "ramfs", true},
    Kind{OVERLAYFS_SUPER_MAGIC, "overlay", true},
    Kind{SQUASHFS_MAGIC, "squashfs", true},
    Kind{EROFS_SUPER_MAGIC_V1, "erofs", true},
    // Named only so that a refusal says what it met.
    Kind{PROC_SUPER_MAGIC, "proc", false},
    Kind{SYSFS_MAGIC, "sysfs", false},
    Kind{TRACEFS_MAGIC, "tracefs", false},
    Kind{DEBUGFS_MAGIC, "debugfs", false},
    Kind{SECURITYFS_MAGIC, "securityfs", false},
    Kind{CGROUP_SUPER_MAGIC, "cgroup", false},
    Kind{CGROUP2_SUPER_MAGIC, "cgroup2", false},
    Kind{BPF_FS_MAGIC, "bpf", false},
    Kind{PSTOREFS_MAGIC, "pstore", false},
    Kind{EFIVARFS_MAGIC, "efivarfs", false},
    Kind{DEVPTS_SUPER_MAGIC, "devpts", false},
    Kind{BINFMTFS_MAGIC, "binfmt_misc", false},
    Kind{HUGETLBFS_MAGIC, "hugetlbfs", false},
    Kind{FUSE_SUPER_MAGIC, "fuse", false},
    Kind{NFS_SUPER_MAGIC, "nfs", false},
    Kind{SMB_SUPER_MAGIC, "smb", false},
    Kind{CIFS_SUPER_MAGIC, "cifs", false},
    Kind{SMB2_SUPER_MAGIC, "smb2", false},
    Kind{V9FS_MAGIC, "9p", false},
    Kind{CEPH_SUPER_MAGIC, "ceph", false},
    Kind{AUTOFS_SUPER_MAGIC, "autofs", false},
};

const Kind* find(std::uint32_t magic) {
    for (const Kind& k : kinds)
        if (k.magic == magic) return &k;
    return nullptr;
}

}  // namespace

bool stores_its_own_content(std::uint32_t magic) {
    const Kind* k = find(magic);
    return k != nullptr && k->stores_content;
}

std::string file_system_name(std::uint32_t magic) {
    if (const Kind* k = find(magic)) return std::string(k->name);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(magic));
    return hex;
}

std::optional<std::string> read_file_at(int folder, const char* name) {
    const UniqueHandle fd(::openat(folder, name, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0 && errno != EINTR) return std::nullopt;
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace helper::platform
