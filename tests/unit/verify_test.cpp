#include "platform/core_file.hpp"
#include "service/hub/core/core_digest.hpp"
#include "service/hub/core/verify.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <winioctl.h>
#endif

#ifndef _WIN32
#include "platform/posix/file_system.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <linux/magic.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using helper::hub::expected_core_digest;
using helper::hub::file_sha256_hex;
using helper::hub::refusal_message;
using helper::hub::verify_core_executable;
using test_support::TempDir;
using test_support::test_core_path;

constexpr const char* empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

std::string refusal_for(const std::string& path) {
    auto r = verify_core_executable(path);
    return r ? std::string("(accepted)") : r.error().text;
}

TEST(FileSha256, HashesTheWholeFileAcrossBufferBoundaries) {
    TempDir dir;
    const struct {
        std::string content, digest;
    } cases[] = {
        {"", empty_digest},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {pattern(4096), "d67c656e01756650d77717b0839985a056ec28ffe174601d690fc407a2ceffca"},
        {pattern(4097), "a16560d668b843fb3be99ace41dbd18471f342bd3255a1d21204b35e43f74436"},
        {pattern(8192), "25df2449b2e5a35fea14e02a7158e283801a1069c9f84631b9a9dacb2f809a7f"},
        {pattern(65536), "4b640d85ab3ba30fd02c9fc9db4a8928f416322ad27022ea58a65aaee68a4df2"},
        {pattern(65537), "237356e18b503616912abb8ffaed3a72591e397d4ac294c4637917d48a3f529d"},
        {pattern(3 * 65536 + 5), "9937582fc9d65ea246b1bf6c8cdb8951b0c260f394854366097033af709f86f7"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        write_file(dir / "f", c.content);
        auto digest = file_sha256_hex((dir / "f").string());
        ASSERT_TRUE(digest) << c.content.size() << " bytes";
        EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
    }
}

TEST(FileSha256, FailsForWhatCannotBeRead) {
    TempDir dir;
    EXPECT_FALSE(file_sha256_hex((dir / "missing").string()));
    EXPECT_FALSE(file_sha256_hex(dir.path().string()));
    EXPECT_FALSE(file_sha256_hex(std::string("a\0b", 3)));
}

TEST(VerifyCore, RefusalMessageNamesBothDigests) {
    EXPECT_EQ(refusal_message("abc"),
              "The SHA256 hash of the program requesting execution is: abc. The helper program only allows "
              "execution of applications with the SHA256 hash: " +
                  std::string(expected_core_digest()) + ".");
}

TEST(VerifyCore, AcceptsTheCoreWhateverItsName) {
    TempDir dir;
    const std::string core = read_file(test_core_path());
    ASSERT_FALSE(core.empty());
    EXPECT_EQ(*file_sha256_hex(test_core_path().string()), expected_core_digest());
    for (const char* name : {"renamed.bin", "no-extension", "with space.exe"}) {
        write_file(dir / name, core);
        auto verified = verify_core_executable((dir / name).string());
        ASSERT_TRUE(verified) << name << ": " << verified.error().text;
        EXPECT_EQ(verified->path(), (dir / name).string());
    }
}

TEST(VerifyCore, RefusesEverythingElseWithItsDigest) {
    TempDir dir;
    const std::string core = read_file(test_core_path());
    std::string changed = core;
    changed[changed.size() / 2] ^= 0x01;
    write_file(dir / "changed", changed);
    write_file(dir / "longer", core + '\0');
    write_file(dir / "empty", "");

    EXPECT_EQ(refusal_for((dir / "missing").string()), refusal_message(""));
    EXPECT_EQ(refusal_for(dir.path().string()), refusal_message(""));
    EXPECT_EQ(refusal_for((dir / "empty").string()), refusal_message(empty_digest));
    for (const char* name : {"changed", "longer"}) {
        const auto digest = file_sha256_hex((dir / name).string());
        ASSERT_TRUE(digest);
        ASSERT_NE(*digest, expected_core_digest());
        EXPECT_EQ(refusal_for((dir / name).string()), refusal_message(*digest)) << name;
    }
}

TEST(VerifyCore, RefusesACoreThatIsOpenForWriting) {
    TempDir dir;
    write_file(dir / "core", read_file(test_core_path()));
    fs::permissions(dir / "core", fs::perms::owner_all);  // runnable: the lease applies
    {
        std::ofstream writer(dir / "core", std::ios::binary | std::ios::app);
        EXPECT_EQ(refusal_for((dir / "core").string()), refusal_message(""));
    }
    EXPECT_EQ(refusal_for((dir / "core").string()), "(accepted)");
}

#ifdef _WIN32
TEST(CoreFile, KeepsWritersAndDeletersOutWhileHeld) {
    TempDir dir;
    write_file(dir / "core", "content");
    {
        auto file = helper::platform::CoreFile::open((dir / "core").string());
        ASSERT_TRUE(file);
        const HANDLE writer = CreateFileW((dir / "core").wstring().c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(DeleteFileW((dir / "core").wstring().c_str()));
        EXPECT_FALSE(MoveFileW((dir / "core").wstring().c_str(), (dir / "moved").wstring().c_str()));
        EXPECT_TRUE(helper::platform::CoreFile::open((dir / "core").string()));  // readers are welcome
    }
    EXPECT_TRUE(DeleteFileW((dir / "core").wstring().c_str()));
}

TEST(CoreFile, ReadsTheCoreThroughALockThatStopsOtherReads) {
    TempDir dir;
    const std::string core = read_file(test_core_path());
    write_file(dir / "core", core);
    const std::wstring name = (dir / "core").wstring();
    constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const HANDLE locker = CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    ASSERT_TRUE(LockFileEx(locker, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole));
    // The lock holds: a plain read through any other handle is refused.
    const HANDLE reader = CreateFileW(name.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    char byte = 0;
    DWORD n = 0;
    const BOOL read = ReadFile(reader, &byte, 1, &n, nullptr);
    const DWORD error = GetLastError();
    CloseHandle(reader);
    if (read) {
        CloseHandle(locker);
        GTEST_SKIP() << "a lock here does not stop reads from the process that holds it (Wine)";
    }
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_LOCK_VIOLATION));

    auto verified = verify_core_executable((dir / "core").string());
    EXPECT_TRUE(verified) << (verified ? std::string() : verified.error().text);
    CloseHandle(locker);
}

TEST(CoreFile, AnOplockOnTheCoreRefusesAtOnceInsteadOfWaiting) {
    TempDir dir;
    write_file(dir / "core", read_file(test_core_path()));
    const std::wstring name = (dir / "core").wstring();
    // A reader that never acknowledges the break it is sent.
    const HANDLE holder = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    OVERLAPPED pending{};
    pending.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const BOOL done = DeviceIoControl(holder, FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0, nullptr, &pending);
    if (done || GetLastError() != ERROR_IO_PENDING) {
        CloseHandle(pending.hEvent);
        CloseHandle(holder);
        GTEST_SKIP() << "no oplock granted here (Wine grants none)";
    }
    EXPECT_EQ(refusal_for((dir / "core").string()), refusal_message(""));
    CloseHandle(holder);
    CloseHandle(pending.hEvent);
    EXPECT_EQ(refusal_for((dir / "core").string()), "(accepted)");
}
#else
TEST(VerifyCore, RefusesAFifoWithoutWaitingForAWriter) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(refusal_for((dir / "fifo").string()), refusal_message(""));
}

TEST(CoreFile, AWriterArrivingAfterTheOpenIsNoticedAndDoesNotHurtTheHelper) {
    TempDir dir;
    write_file(dir / "core", "content");
    fs::permissions(dir / "core", fs::perms::owner_all);
    {
        auto file = helper::platform::CoreFile::open((dir / "core").string());
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->confirm_unchanged());
        // The writer waits for the lease; its break notice (SIGIO) reaches this process.
        const std::string writer = "echo more >> '" + (dir / "core").string() + "' &";
        ASSERT_EQ(std::system(writer.c_str()), 0);
        bool noticed = false;
        for (int i = 0; i < 500 && !noticed; ++i) {
            noticed = !file->confirm_unchanged();
            if (!noticed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(noticed);
        EXPECT_EQ(read_file(dir / "core"), "content");
    }
    // Closing the file lets the writer in.
    for (int i = 0; i < 500 && read_file(dir / "core") == "content"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(dir / "core"), "contentmore\n");
}
// What a caller learns of a file it names depends on who may read the file.
TEST(VerifyCore, ShowsTheFoundDigestOnlyForFilesEveryLocalUserMayRead) {
    TempDir dir;
    write_file(dir / "secret", "root's own bytes");
    const auto digest = file_sha256_hex((dir / "secret").string());
    ASSERT_TRUE(digest);
    const struct {
        mode_t mode;
        bool shown;
    } cases[] = {
        {0644, true}, {0755, true}, {0444, true},
        // A member of the file's group is judged by the group's bits alone.
        {0604, false}, {0640, false}, {0600, false}, {0711, false}, {0000, false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod((dir / "secret").c_str(), c.mode), 0);
        EXPECT_EQ(refusal_for((dir / "secret").string()), refusal_message(c.shown ? *digest : ""))
            << std::oct << c.mode;
    }
}

// A readable file in a folder that not every user may search is as secret as
// the folder: the helper, as root, must not show what its owner keeps closed.
TEST(VerifyCore, ShowsNoDigestOfAFileInAFolderNotEveryUserMaySearch) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fs::create_directories(dir / "a" / "b");
    write_file(dir / "a" / "b" / "file", "a readable file");
    ASSERT_EQ(::chmod((dir / "a" / "b" / "file").c_str(), 0644), 0);
    const auto digest = file_sha256_hex((dir / "a" / "b" / "file").string());
    ASSERT_TRUE(digest);
    const struct {
        mode_t a, b;
        bool shown;
    } cases[] = {{0755, 0755, true}, {0711, 0711, true}, {0700, 0755, false},
                 {0755, 0750, false}, {0705, 0755, false}, {0755, 0754, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod((dir / "a").c_str(), c.a), 0);
        ASSERT_EQ(::chmod((dir / "a" / "b").c_str(), c.b), 0);
        EXPECT_EQ(refusal_for((dir / "a" / "b" / "file").string()), refusal_message(c.shown ? *digest : ""))
            << std::oct << c.a << " " << c.b;
        // Through a link in an open folder the real folders still count.
        fs::remove(dir / "link");
        fs::create_symlink(dir / "a" / "b" / "file", dir / "link");
        EXPECT_EQ(refusal_for((dir / "link").string()), refusal_message(c.shown ? *digest : ""))
            << "through a link, " << std::oct << c.a << " " << c.b;
    }
}

// A fault the helper would name (here: the owner) tells that the file exists;
// in a folder closed to others the answer is the missing file's.
TEST(VerifyCore, AFaultInAFolderNotEveryUserMaySearchIsAnsweredAsAMissingFile) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    fs::create_directories(dir / "a");
    write_file(dir / "a" / "users", "a user's file");
    ASSERT_EQ(::chown((dir / "a" / "users").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "a" / "users").c_str(), 0755), 0);
    const std::string named = (dir / "a" / "users").string();
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0755), 0);
    EXPECT_EQ(refusal_for(named), "the core file " + named + " is not owned by root");
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0700), 0);
    EXPECT_EQ(refusal_for(named), refusal_message(""));
    EXPECT_EQ(refusal_for((dir / "a" / "missing").string()), refusal_message(""));
}

// An access ACL in the kernel's format: version 2, then (tag, rights, id) entries.
std::string acl(std::initializer_list<std::array<unsigned, 3>> entries) {
    std::string bytes{'\x02', '\0', '\0', '\0'};
    for (const auto& [tag, rights, id] : entries) {
        for (const unsigned v : {tag, rights}) bytes += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
        for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((id >> shift) & 0xff);
    }
    return bytes;
}

TEST(VerifyCore, ANamedAclEntryThatDeniesReadingHidesTheDigest) {
    constexpr unsigned user_obj = 0x01, user = 0x02, group_obj = 0x04, group = 0x08, mask = 0x10, other = 0x20;
    constexpr unsigned none = 0xffffffff, nobody = 65534;
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write_file(dir / "file", "root's bytes");
    const auto digest = file_sha256_hex((dir / "file").string());
    ASSERT_TRUE(digest);
    const struct {
        const char* name;
        std::string acl;
        bool shown;
    } cases[] = {
        {"nobody may read", acl({{user_obj, 6, none}, {user, 4, nobody}, {group_obj, 4, none}, {mask, 4, none},
                                  {other, 4, none}}), true},
        {"nobody may not", acl({{user_obj, 6, none}, {user, 0, nobody}, {group_obj, 4, none}, {mask, 4, none},
                                 {other, 4, none}}), false},
        {"a group may not", acl({{user_obj, 6, none}, {group_obj, 4, none}, {group, 0, nobody}, {mask, 4, none},
                                  {other, 4, none}}), false},
        {"the mask takes reading away", acl({{user_obj, 6, none}, {user, 4, nobody}, {group_obj, 4, none},
                                              {mask, 0, none}, {other, 4, none}}), false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(::setxattr((dir / "file").c_str(), "system.posix_acl_access", c.acl.data(), c.acl.size(), 0), 0)
            << c.name << ": " << std::strerror(errno);
        EXPECT_EQ(refusal_for((dir / "file").string()), refusal_message(c.shown ? *digest : "")) << c.name;
    }
}

// /proc/PID/cwd, root, exe and fd/N lead into another process's view of the
// files, whatever their folders allow: refused like a missing file.
TEST(CoreFile, RefusesTheLinksOfProcThatNameAnotherProcesssFiles) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write_file(dir / "file", "bytes");
    const int held = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string self = "/proc/" + std::to_string(::getpid());
    for (const std::string& path : {self + "/fd/" + std::to_string(held), self + "/root" + (dir / "file").string(),
                                   std::string("/proc/self/exe"), self + "/cwd/" + dir.path().relative_path().string()}) {
        auto file = helper::platform::CoreFile::open(path);
        ASSERT_FALSE(file) << path;
        EXPECT_EQ(file.error().code, ELOOP) << path;
        EXPECT_EQ(refusal_for(path), refusal_message("")) << path;
    }
    // An ordinary symbolic link is still followed.
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_TRUE(helper::platform::CoreFile::open((dir / "link").string()));
    ::close(held);
}

// Only a file the helper could run is leased: a writer opening any other file
// the request names is not held up.
TEST(CoreFile, TakesTheLeaseOnlyOnAFileItMayExecute) {
    TempDir dir;
    write_file(dir / "f", "content");
    const struct {
        mode_t mode;
        bool runnable;
    } cases[] = {{0644, false}, {0600, false}, {0755, true}, {0700, true}, {0611, true}};
    for (const auto& c : cases) {
        ASSERT_EQ(::chmod((dir / "f").c_str(), c.mode), 0);
        auto file = helper::platform::CoreFile::open((dir / "f").string());
        ASSERT_TRUE(file) << std::oct << c.mode;
        const auto runnable = file->executable();
        EXPECT_EQ(runnable.has_value(), c.runnable) << std::oct << c.mode;
        if (!runnable) {
            EXPECT_EQ(runnable.error().text(), "Permission denied (os error 13)");
        }
        // A writer under a lease would have to wait; non-blocking it is told so at once.
        const int writer = ::open((dir / "f").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const int error = errno;
        if (writer >= 0) ::close(writer);
        EXPECT_EQ(writer < 0, c.runnable) << std::oct << c.mode;
        if (c.runnable) {
            EXPECT_EQ(error, EWOULDBLOCK);
        }
    }
}

// Where a thread of this process sleeps in the kernel, from /proc.
std::string kernel_wait(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string where;
    in >> where;
    return where;
}

TEST(CoreFile, RefusesSpecialFilesWithoutOpeningThem) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    // A writer blocks in its open until some reader opens the FIFO.
    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> returned{false};
    std::thread writer([&] {
        writer_tid = static_cast<pid_t>(::gettid());
        const int fd = ::open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
        returned = true;
        if (fd >= 0) ::close(fd);
    });
    // Until the writer waits for a reader (not merely somewhere in its open).
    for (int i = 0; i < 10000 && (writer_tid == 0 || kernel_wait(writer_tid) != "wait_for_partner"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (kernel_wait(writer_tid) != "wait_for_partner") {
        const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer.join();
        ::close(reader);
        FAIL() << "the writer never waited for a reader";
    }

    for (const fs::path& special : {dir / "fifo", fs::path("/dev/null"), fs::path("/dev/zero"), dir.path()}) {
        auto file = helper::platform::CoreFile::open(special.string());
        EXPECT_FALSE(file) << special;
        EXPECT_EQ(refusal_for(special.string()), refusal_message("")) << special;
    }
    // A woken writer is runnable at once, and then reads as waiting nowhere.
    EXPECT_EQ(kernel_wait(writer_tid), "wait_for_partner");
    EXPECT_FALSE(returned);

    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(reader);
}

TEST(FileSystemRule, ReadsOnlyFromFileSystemsThatStoreTheirOwnContent) {
    const struct {
        std::uint32_t magic;
        bool stored;
        const char* name;
    } cases[] = {
        {EXT4_SUPER_MAGIC, true, "ext2/3/4"},
        {XFS_SUPER_MAGIC, true, "xfs"},
        {BTRFS_SUPER_MAGIC, true, "btrfs"},
        {TMPFS_MAGIC, true, "tmpfs"},
        {OVERLAYFS_SUPER_MAGIC, true, "overlay"},
        {SQUASHFS_MAGIC, true, "squashfs"},
        {PROC_SUPER_MAGIC, false, "proc"},
        {SYSFS_MAGIC, false, "sysfs"},
        {TRACEFS_MAGIC, false, "tracefs"},
        {DEBUGFS_MAGIC, false, "debugfs"},
        {CGROUP2_SUPER_MAGIC, false, "cgroup2"},
        {FUSE_SUPER_MAGIC, false, "fuse"},
        {NFS_SUPER_MAGIC, false, "nfs"},
        {CIFS_SUPER_MAGIC, false, "cifs"},
        {V9FS_MAGIC, false, "9p"},
        {CEPH_SUPER_MAGIC, false, "ceph"},
        {0x4d44, false, "0x4d44"},  // FAT: a removable medium's owners are the mount's
        {0x12345678, false, "0x12345678"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::platform::stores_its_own_content(c.magic), c.stored) << c.name;
        EXPECT_EQ(helper::platform::file_system_name(c.magic), c.name);
    }
}

// Pseudo-files are root's regular files in root's folders: only the file
// system tells them apart, and it is asked before anything is read.
TEST(CoreFile, LeavesTheKernelsPseudoFilesUnread) {
    for (const std::string path : {"/proc/kmsg", "/proc/self/status", "/sys/kernel/uevent_seqnum"}) {
        if (!fs::is_regular_file(path)) continue;
        auto file = helper::platform::CoreFile::open(path);
        ASSERT_TRUE(file) << path;
        const auto readable = file->check_before_reading();
        ASSERT_FALSE(readable) << path;
        const std::string kind = path.starts_with("/proc/") ? "proc" : "sysfs";
        EXPECT_EQ(readable.error(),
                  "the core file " + path + " is on a file system of type " + kind +
                      ", not on a local disk or memory file system");
        std::array<std::byte, 16> buffer{};
        EXPECT_FALSE(file->read(buffer)) << path;  // /proc/kmsg would block here
        const auto rejected = verify_core_executable(path);
        ASSERT_FALSE(rejected) << path;
        EXPECT_EQ(rejected.error().text, readable.error());
        EXPECT_TRUE(rejected.error().launch_error);
    }
    EXPECT_TRUE(helper::platform::CoreFile::open(test_core_path().string())->check_before_reading());
}

// What is hashed is the size fstat gave when the file was opened: a file that
// a writer grows or cuts while it is read is not the file that was measured.
TEST(FileSha256, HashesExactlyTheSizeTheFileHadWhenOpened) {
    TempDir dir;
    const std::string content = pattern(300 * 1024);
    const struct {
        const char* name;
        void (*change)(const fs::path&);
        bool hashed;
    } cases[] = {
        {"unchanged", [](const fs::path&) {}, true},
        {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "x"; }, false},
        {"cut", [](const fs::path& p) { fs::resize_file(p, 1000); }, false},
        {"cut to nothing", [](const fs::path& p) { fs::resize_file(p, 0); }, false},
    };
    for (const auto& c : cases) {
        write_file(dir / "f", content);
        ASSERT_EQ(::chmod((dir / "f").c_str(), 0644), 0);  // not runnable: no lease keeps the writer out
        auto file = helper::platform::CoreFile::open((dir / "f").string());
        ASSERT_TRUE(file) << c.name;
        c.change(dir / "f");
        const auto digest = file_sha256_hex(*file);
        EXPECT_EQ(digest.has_value(), c.hashed) << c.name;
        if (digest) {
            EXPECT_EQ(*digest, *file_sha256_hex((dir / "f").string()));
        }
    }
}

// Builds a folder chain under a scratch folder, each step with its mode and owner.
struct Step {
    std::string name;  // ends in '/' for a folder
    mode_t mode;
    uid_t owner = 0;
};

fs::path build_chain(const fs::path& base, const std::vector<Step>& steps, const std::string& core) {
    fs::path p = base;
    for (const auto& s : steps) {
        p /= s.name.ends_with('/') ? s.name.substr(0, s.name.size() - 1) : s.name;
        if (s.name.ends_with('/'))
            fs::create_directory(p);
        else
            write_file(p, core);
        EXPECT_EQ(::chown(p.c_str(), s.owner, 0), 0);
        EXPECT_EQ(::chmod(p.c_str(), s.mode), 0);
    }
    return p;
}

TEST(CoreFile, RunsOnlyFromFoldersNoUnprivilegedUserCanChange) {
    const std::string core = read_file(test_core_path());
    const uid_t nobody = 65534;
    const struct {
        std::vector<Step> steps;
        std::string fault;  // empty: accepted; "{}" stands for the scratch folder
    } cases[] = {
        {{{"a/", 0755}, {"core", 0755}}, ""},
        {{{"a/", 0755}, {"core", 0500}}, ""},
        {{{"a/", 0777}, {"core", 0755}}, "the core's folder {}/a is writable by other users"},
        {{{"a/", 0775}, {"core", 0755}}, "the core's folder {}/a is writable by other users"},
        {{{"a/", 0755, nobody}, {"core", 0755}}, "the core's folder {}/a is not owned by root"},
        {{{"a/", 0777}, {"b/", 0755}, {"core", 0755}}, "the core's folder {}/a is writable by other users"},
        {{{"tmp/", 01777}, {"b/", 0755}, {"core", 0755}}, ""},
        {{{"tmp/", 01777}, {"b/", 0755, nobody}, {"core", 0755}}, "the core's folder {}/tmp/b is not owned by root"},
        {{{"tmp/", 01777}, {"core", 0755, nobody}}, "the core file {}/tmp/core is not owned by root"},
        {{{"tmp/", 01777, nobody}, {"b/", 0755}, {"core", 0755}}, "the core's folder {}/tmp is not owned by root"},
        {{{"a/", 0755}, {"core", 0775}}, "the core file {}/a/core is writable by other users"},
        {{{"a/", 0755}, {"core", 0757}}, "the core file {}/a/core is writable by other users"},
        {{{"a/", 0755}, {"core", 0755, nobody}}, "the core file {}/a/core is not owned by root"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = build_chain(dir.path(), c.steps, core);
        auto file = helper::platform::CoreFile::open(path.string());
        ASSERT_TRUE(file) << path;
        const auto checked = file->check_protected_location();
        std::string fault = c.fault;
        if (const auto at = fault.find("{}"); at != std::string::npos) fault.replace(at, 2, dir.path().string());
        EXPECT_EQ(checked ? std::string() : checked.error(), fault) << path;
    }
}

// The folders that count are those of the file that was opened, where it lies.
TEST(CoreFile, ChecksTheRealFoldersBehindSymbolicLinks) {
    const std::string core = read_file(test_core_path());
    TempDir dir;
    const fs::path safe_core = build_chain(dir.path(), {{"safe/", 0755}, {"core", 0755}}, core);
    const fs::path exposed_core = build_chain(dir.path(), {{"open/", 0777}, {"core", 0755}}, core);
    build_chain(dir.path(), {{"writable/", 0777}}, "");
    fs::create_directory_symlink(dir / "safe", dir / "writable" / "to-safe");
    fs::create_directory_symlink(dir / "open", dir / "to-open");
    fs::create_symlink(exposed_core, dir / "safe" / "core-link");
    const struct {
        fs::path path;
        std::string fault;
    } cases[] = {
        {dir / "writable" / "to-safe" / "core", ""},
        {dir / "to-open" / "core", "the core's folder " + (dir / "open").string() + " is writable by other users"},
        {dir / "safe" / "core-link", "the core's folder " + (dir / "open").string() + " is writable by other users"},
    };
    for (const auto& c : cases) {
        auto file = helper::platform::CoreFile::open(c.path.string());
        ASSERT_TRUE(file) << c.path;
        const auto checked = file->check_protected_location();
        EXPECT_EQ(checked ? std::string() : checked.error(), c.fault) << c.path;
    }

    // Removed after the open: it still runs from its descriptor, so the folder
    // it was removed from is still judged.
    auto kept = helper::platform::CoreFile::open(safe_core.string());
    auto exposed = helper::platform::CoreFile::open(exposed_core.string());
    ASSERT_TRUE(kept && exposed);
    fs::remove(safe_core);
    fs::remove(exposed_core);
    EXPECT_TRUE(kept->check_protected_location());
    const auto checked = exposed->check_protected_location();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "the core's folder " + (dir / "open").string() + " is writable by other users");

    // Moved after the open: judged where it lies now.
    const fs::path moving = build_chain(dir.path(), {{"from/", 0755}, {"core", 0755}}, core);
    auto moved = helper::platform::CoreFile::open(moving.string());
    ASSERT_TRUE(moved);
    fs::rename(moving, dir / "open" / "moved-core");
    const auto after_move = moved->check_protected_location();
    ASSERT_FALSE(after_move);
    EXPECT_EQ(after_move.error(), "the core's folder " + (dir / "open").string() + " is writable by other users");
}
#endif

}  // namespace
