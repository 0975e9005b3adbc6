#include "platform/core_file.hpp"

#include "platform/posix/file_system.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace helper::platform {
namespace {

// A writer that opens a leased file makes the kernel send the lease holder
// SIGIO, whose default action would end the helper. The notice needs no
// action: the lease is let go when the launch is done, and
// confirm_unchanged() sees a pending break. A handler (not SIG_IGN) is used
// because handlers are reset by exec, so the core starts with the default.
void on_lease_break(int) {}

void catch_lease_breaks() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_lease_break;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGIO, &sa, nullptr);
    });
}

// The descriptor's own name in /proc: opening it reopens the very inode the
// descriptor holds, with a fresh access check and no path look-up.
std::string fd_link(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

boost::system::result<void, OsError> may_execute(int fd) {
    // The kernel's own exec permission check on the inode, including a noexec mount.
    if (::faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) return last_os_error();
    return {};
}

// Changeable by nobody but root: owned by root and writable by neither group
// nor others. POSIX ACL entries that grant writing show as the group's write bit.
bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The name opened with O_PATH, refusing (ELOOP) the links of /proc/PID/ that
// name another process's files (cwd, root, exe, fd/N): as root the helper
// would reach through them into folders their owner keeps from others.
// Ordinary symbolic links are followed. Needs Linux 5.6.
UniqueHandle open_without_magic_links(const std::string& name) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    return UniqueHandle(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how)));
}

constexpr unsigned may_read = 4;
constexpr unsigned may_search = 1;

// The rights (may_read, may_search) that every user but the owner has on the
// inode `fd` names: those its group class, its others class and each named
// entry of its access ACL all grant. An ACL that cannot be read grants nothing.
unsigned granted_to_every_other_user(int fd, const struct stat& st) {
    // Without an ACL: the group's bits and the others' bits. With one, the
    // group's bits are its mask, which caps every entry below.
    unsigned granted = ((st.st_mode >> 3) & st.st_mode) & 7;
    // Read through the descriptor's name in /proc: an O_PATH descriptor has no xattr calls.
    std::array<unsigned char, 4 + 8 * 64> acl{};
    const ssize_t n = ::getxattr(fd_link(fd).c_str(), "system.posix_acl_access", acl.data(), acl.size());
    if (n < 0) return errno == ENODATA || errno == ENOTSUP ? granted : 0;
    // Little-endian: a version word, then entries of a tag, the rights and an id.
    const auto word = [&](std::size_t at) { return unsigned(acl[at]) | unsigned(acl[at + 1]) << 8; };
    if (n < 4 || (n - 4) % 8 != 0 || word(0) != 2) return 0;
    constexpr unsigned named_user = 0x02, owning_group = 0x04, named_group = 0x08;
    for (std::size_t at = 4; at < static_cast<std::size_t>(n); at += 8) {
        const unsigned tag = word(at);
        if (tag == named_user || tag == owning_group || tag == named_group) granted &= word(at + 2);
    }
    return granted;
}

}  // namespace

boost::system::result<CoreFile, OsError> CoreFile::open(std::string_view path) {
    // A name with a NUL in it would silently name another file.
    if (path.find('\0') != std::string_view::npos) return os_error(EINVAL);
    std::string name(path);
    catch_lease_breaks();
    // O_PATH opens nothing: a FIFO gains no reader, a device's driver is not called.
    UniqueHandle location = open_without_magic_links(name);
    if (!location) return last_os_error();
    struct stat st {};
    if (::fstat(location.get(), &st) != 0) return last_os_error();
    if (!S_ISREG(st.st_mode)) return os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // Even opening a pseudo-file for reading may call its driver: its content
    // is left unopened, and the descriptor held only names it.
    struct statfs fs {};
    if (::fstatfs(location.get(), &fs) != 0) return last_os_error();
    const auto magic = static_cast<std::uint32_t>(fs.f_type);
    if (!stores_its_own_content(magic)) {
        CoreFile named(std::move(location), std::move(name));
        named.storage_fault_ = "the core file " + named.path_ + " is on a file system of type " +
                               file_system_name(magic) + ", not on a local disk or memory file system";
        return named;
    }

    // Without /proc this fails, and the file is refused: reopening by name
    // could meet another file put in its place.
    UniqueHandle fd(::open(fd_link(location.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return last_os_error();
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return last_os_error();
    if (!same_inode(st, opened)) return os_error(ESTALE);
    // Kept clear of 0-2, which the child's standard handles take over.
    if (fd.get() <= STDERR_FILENO) {
        UniqueHandle moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!moved) return last_os_error();
        fd = std::move(moved);
    }
    // The lease would make any writer's open wait for up to the kernel's
    // lease-break time, so it is taken only where it guards a launch: on a file
    // the helper could run. It is refused (EAGAIN) while anybody holds the file
    // open for writing.
    if (may_execute(fd.get()) && ::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) return last_os_error();
    CoreFile file(std::move(fd), std::move(name));
    file.unread_ = static_cast<std::uint64_t>(opened.st_size);
    return file;
}

boost::system::result<void, std::string> CoreFile::check_before_reading() const {
    if (!storage_fault_.empty()) return storage_fault_;
    return check_protected_location();
}

namespace {

boost::system::result<std::size_t, OsError> read_some(int fd, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return {boost::system::in_place_value, static_cast<std::size_t>(n)};
        if (errno != EINTR) return last_os_error();
    }
}

}  // namespace

boost::system::result<std::size_t, OsError> CoreFile::read(std::span<std::byte> buffer) {
    if (!storage_fault_.empty()) return os_error(EBADF);
    if (buffer.empty()) return {boost::system::in_place_value, std::size_t{0}};
    // The size fstat gave is what is hashed: a file whose reads end sooner or
    // go on longer is not the file that was measured.
    if (unread_ == 0) {
        auto more = read_some(file_.get(), buffer.first(1));
        if (!more) return more.error();
        if (*more != 0) return OsError{0, "the file is longer than its size"};
        return {boost::system::in_place_value, std::size_t{0}};
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(unread_, buffer.size()));
    auto n = read_some(file_.get(), buffer.first(want));
    if (!n) return n.error();
    if (*n == 0) return OsError{0, "the file is shorter than its size"};
    unread_ -= *n;
    return n;
}

boost::system::result<void, OsError> CoreFile::confirm_unchanged() const {
    // Without a lease (a file the helper cannot run) there is nothing to confirm:
    // such a file is never executed.
    const int lease = ::fcntl(file_.get(), F_GETLEASE);
    if (lease < 0) return last_os_error();
    if (lease == F_RDLCK || !may_execute(file_.get())) return {};
    // A lease under break reads as F_UNLCK: a writer is waiting to get in.
    return os_error(EAGAIN);
}

boost::system::result<void, OsError> CoreFile::executable() const { return may_execute(file_.get()); }

namespace {

// The name of the inode `fd` holds, every symbolic link resolved: the folders
// that count are those it really lies in, not the ones a request spelled.
struct RealName {
    std::string path;
    bool removed = false;  // since it was opened: it still runs from its descriptor
};

boost::system::result<RealName, std::string> real_name(int fd, const struct stat& file_st, const std::string& path) {
    std::string real(4096, '\0');
    const ssize_t n = ::readlink(fd_link(fd).c_str(), real.data(), real.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= real.size())
        return {boost::system::in_place_error,
                "the core file " + path + " cannot be checked: " + (n < 0 ? last_os_error().text() : "name too long")};
    real.resize(static_cast<std::size_t>(n));
    // The folder a removed file was removed from is the one the loader takes as its origin.
    const bool removed = file_st.st_nlink == 0;
    static constexpr std::string_view removed_mark = " (deleted)";
    if (removed && real.ends_with(removed_mark)) real.resize(real.size() - removed_mark.size());
    if (real.empty() || real.front() != '/')
        return {boost::system::in_place_error, "the core file " + path + " is not in a folder that can be checked"};
    return RealName{std::move(real), removed};
}

// One look down the folders of `real` from the root, each opened by its name
// in the one above without following links, so the chain looked at is one
// chain of inodes; `visit(folder's stat, folder's name)` judges each and may
// name a fault, which ends the look. Then: that fault, nullopt when the name
// no longer leads to the file (renamed, or replaced and so removed), which a
// second look settles, or empty when every folder passed.
template <class Visit>
std::optional<std::string> look_down(const RealName& real, const struct stat& file_st, Visit visit) {
    UniqueHandle dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string dir_name = "/";
    std::size_t at = 1;
    for (;;) {
        struct stat dir_st {};
        if (!dir || ::fstat(dir.get(), &dir_st) != 0)
            return "the core's folder " + dir_name + " cannot be checked: " + last_os_error().text();
        if (std::optional<std::string> fault = visit(dir.get(), dir_st, dir_name)) return fault;

        const std::size_t slash = real.path.find('/', at);
        if (slash == std::string::npos) break;
        const std::string component = real.path.substr(at, slash - at);
        dir = UniqueHandle(::openat(dir.get(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        dir_name = real.path.substr(0, slash);
        at = slash + 1;
    }
    if (!real.removed) {
        const std::string leaf = real.path.substr(at);
        const UniqueHandle named(::openat(dir.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat named_st {};
        if (!named || ::fstat(named.get(), &named_st) != 0 || !same_inode(named_st, file_st)) return std::nullopt;
    }
    return std::string();
}

// Looks until one is not spoilt by a rename: whoever renames the file between
// two steps of one look must be able to change its folder, so three looks
// that all lose that race are answered as a fault rather than waited out.
template <class Look>
std::string settled(const std::string& path, Look look) {
    for (int i = 0; i < 3; ++i)
        if (std::optional<std::string> fault = look()) return std::move(*fault);
    return "the core file " + path + " was moved while its folders were checked";
}

// One look at the chain above the file held by `fd` for the location rule.
std::optional<std::string> check_chain(int fd, const std::string& path) {
    struct stat file_st {};
    if (::fstat(fd, &file_st) != 0) return "the core file " + path + " cannot be checked: " + last_os_error().text();
    auto real = real_name(fd, file_st, path);
    if (!real) return std::move(real.error());
    auto fault = look_down(
        *real, file_st, [](int, const struct stat& dir_st, const std::string& dir_name) -> std::optional<std::string> {
            if (dir_st.st_uid != 0) return "the core's folder " + dir_name + " is not owned by root";
            // A sticky folder lets others add names but not replace or
            // remove those of root, and the next component must be root's
            // own (checked next, as every component is).
            if (writable_by_others(dir_st) && (dir_st.st_mode & S_ISVTX) == 0)
                return "the core's folder " + dir_name + " is writable by other users";
            return std::nullopt;
        });
    if (!fault || !fault->empty()) return fault;
    if (file_st.st_uid != 0) return "the core file " + real->path + " is not owned by root";
    if (writable_by_others(file_st)) return "the core file " + real->path + " is writable by other users";
    return std::string();
}

// One look: every user may search every folder above the file held by `fd`
// (and so learn by stat what the helper would tell of it), and, with
// `and_read`, read the file too; empty when so.
std::optional<std::string> check_open_to_everyone(int fd, const std::string& path, bool and_read) {
    static const std::string closed = "closed";
    struct stat file_st {};
    if (::fstat(fd, &file_st) != 0) return closed;
    auto real = real_name(fd, file_st, path);
    if (!real) return closed;
    auto fault = look_down(*real, file_st,
                           [](int dir, const struct stat& dir_st, const std::string&) -> std::optional<std::string> {
                               if ((granted_to_every_other_user(dir, dir_st) & may_search) == 0) return closed;
                               return std::nullopt;
                           });
    if (!fault || !fault->empty()) return fault;
    if (and_read && (granted_to_every_other_user(fd, file_st) & may_read) == 0) return closed;
    return std::string();
}

}  // namespace

boost::system::result<void, std::string> CoreFile::check_protected_location() const {
    std::string fault = settled(path_, [&] { return check_chain(file_.get(), path_); });
    if (fault.empty()) return {};
    return fault;
}

bool CoreFile::reachable_by_everyone() const {
    return settled(path_, [&] { return check_open_to_everyone(file_.get(), path_, false); }).empty();
}

bool CoreFile::readable_by_everyone() const {
    return settled(path_, [&] { return check_open_to_everyone(file_.get(), path_, true); }).empty();
}

}  // namespace helper::platform
