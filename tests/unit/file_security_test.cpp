// What the Windows side reads from a file's name and security descriptor:
// names that lead outside the file system, who may read a file, and who may
// change the core or the folders above it. Descriptors are written in SDDL,
// as Windows and Wine report them.
#ifdef _WIN32
#include "platform/win32/file_security.hpp"
#include "platform/core_file.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pf = helper::platform;
namespace w32 = helper::platform::win32;
using test_support::test_core_path;

struct LocalFreeDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};
using Owned = std::unique_ptr<void, LocalFreeDeleter>;

Owned descriptor(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const BOOL ok = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
    EXPECT_TRUE(ok) << ::GetLastError();
    return Owned(sd);
}

Owned sid(const wchar_t* text) {
    PSID s = nullptr;
    EXPECT_TRUE(::ConvertStringSidToSidW(text, &s));
    return Owned(s);
}

// A descriptor without a DACL ("NO_ACCESS_CONTROL" in SDDL, which Wine's
// converter turns into an empty DACL instead).
class NullDacl {
public:
    explicit NullDacl(const wchar_t* owner) : owner_(sid(owner)) {
        ::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
        ::SetSecurityDescriptorOwner(&sd_, owner_.get(), FALSE);
        ::SetSecurityDescriptorDacl(&sd_, TRUE, nullptr, FALSE);
    }
    PSECURITY_DESCRIPTOR get() const { return const_cast<SECURITY_DESCRIPTOR*>(&sd_); }

private:
    Owned owner_;
    SECURITY_DESCRIPTOR sd_{};
};

std::string utf8(const std::wstring& w) {
    const auto u8 = fs::path(w).u8string();
    return std::string(u8.begin(), u8.end());
}

constexpr wchar_t trusted_installer[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr wchar_t wine_user[] = L"S-1-5-21-0-0-0-1000";
constexpr wchar_t some_user[] = L"S-1-5-21-1-2-3-1001";

TEST(CoreLocationRule, OnlyPrivilegedAccountsMayChangeTheCoreAndItsFolders) {
    using w32::Fault;
    using w32::Place;
    const std::wstring ti = trusted_installer;
    // Windows' own folders, as installed.
    const std::wstring program_files = L"O:" + ti + L"D:P(A;;FA;;;" + ti + L")(A;CIIO;GA;;;" + ti +
                                       L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
                                       L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)";
    const std::wstring volume_root =
        L"O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)";
    const std::wstring installed_core = L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
    // What Wine makes of a Unix mode: the prefix's user owns everything.
    const std::wstring wine_755 =
        std::wstring(L"O:") + wine_user + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + wine_user + L")(A;OICI;0x1200a9;;;WD)";
    const std::wstring wine_1777 =
        std::wstring(L"O:") + wine_user + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + wine_user + L")(A;OICI;0x1301ff;;;WD)";
    struct Case {
        const char* what;
        std::wstring sddl;
        Place place;
        const wchar_t* own;  // the helper's account, or null for LocalSystem
        Fault expected;
    };
    const std::vector<Case> cases = {
        {"Program Files as a core folder", program_files, Place::core_folder, nullptr, Fault::none},
        {"Program Files above the core folder", program_files, Place::above, nullptr, Fault::none},
        {"a core installed by an administrator", installed_core, Place::core, nullptr, Fault::none},
        {"the volume root lets users create folders", volume_root, Place::above, nullptr, Fault::none},
        {"creating folders is not allowed in the core folder", volume_root, Place::core_folder, nullptr,
         Fault::writable},
        {"users may write into the core folder", L"O:BAD:(A;;FA;;;BA)(A;;0x1201bf;;;BU)", Place::core_folder, nullptr,
         Fault::writable},
        {"users may append to the core", L"O:BAD:(A;;FA;;;BA)(A;;0x4;;;BU)", Place::core, nullptr, Fault::writable},
        {"everyone may change permissions", L"O:BAD:(A;;FA;;;BA)(A;;WD;;;WD)", Place::above, nullptr, Fault::writable},
        {"authenticated users may take ownership", L"O:BAD:(A;;FA;;;BA)(A;;WO;;;AU)", Place::above, nullptr,
         Fault::writable},
        {"a user may delete entries of a folder above", L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;AU)", Place::above, nullptr,
         Fault::writable},
        {"a user may delete or rename the core", L"O:BAD:(A;;FA;;;BA)(A;;SD;;;BU)", Place::core, nullptr,
         Fault::writable},
        {"generic write counts as write", L"O:BAD:(A;;FA;;;BA)(A;;GW;;;BU)", Place::core, nullptr, Fault::writable},
        // Writing attributes lets a user turn the file, or an empty folder, into a link.
        {"users may write the core's attributes", L"O:BAD:(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;0x100;;;BU)", Place::core,
         nullptr, Fault::writable},
        {"users may write a folder's attributes", L"O:BAD:(A;;FA;;;BA)(A;;0x100;;;AU)", Place::above, nullptr,
         Fault::writable},
        {"reading attributes changes nothing", L"O:BAD:(A;;FA;;;BA)(A;;0x80;;;AU)", Place::core, nullptr, Fault::none},
        {"generic all counts as write", std::wstring(L"O:BAD:(A;;GA;;;") + some_user + L")", Place::core_folder,
         nullptr, Fault::writable},
        {"write that only new entries inherit", L"O:BAD:(A;;FA;;;BA)(A;OICIIO;GA;;;BU)", Place::core_folder, nullptr,
         Fault::none},
        {"an empty DACL lets nobody in", L"O:SYD:P", Place::core, nullptr, Fault::none},
        {"owned by a user", std::wstring(L"O:") + some_user + L"D:(A;;FA;;;BA)", Place::above, nullptr, Fault::owner},
        {"owned by TrustedInstaller", L"O:" + ti + L"D:(A;;FA;;;" + ti + L")", Place::core, nullptr, Fault::none},
        {"the helper's own account", std::wstring(L"O:") + some_user + L"D:(A;;FA;;;" + some_user + L")",
         Place::core_folder, some_user, Fault::none},
        {"another account than the helper's", std::wstring(L"O:BAD:(A;;FA;;;") + some_user + L")", Place::core,
         wine_user, Fault::writable},
        {"Wine, mode 755, as its own user", wine_755, Place::core_folder, wine_user, Fault::none},
        {"Wine, mode 755, as another account", wine_755, Place::core_folder, nullptr, Fault::owner},
        {"Wine, sticky mode 1777", wine_1777, Place::above, wine_user, Fault::writable},
    };
    for (const auto& c : cases) {
        const Owned sd = descriptor(c.sddl);
        const Owned own = c.own ? sid(c.own) : nullptr;
        ASSERT_TRUE(sd) << c.what;
        EXPECT_EQ(w32::protection_fault(sd.get(), c.place, own.get()), c.expected) << c.what;
    }
    // No DACL at all lets anyone do anything.
    const NullDacl open_to_all(L"S-1-5-32-544");
    EXPECT_EQ(w32::protection_fault(open_to_all.get(), Place::core, nullptr), Fault::writable);
}

TEST(PrivateFolderRule, OnlySystemAdministratorsAndTheHelperOwnOrAreGrantedAnything) {
    using w32::Privacy;
    const std::wstring made = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    struct Case {
        const char* what;
        std::wstring sddl;
        const wchar_t* own;
        Privacy expected;
    };
    const std::vector<Case> cases = {
        {"as the helper makes it", made, nullptr, Privacy::kept},
        {"owned by SYSTEM", L"O:SYD:P(A;OICI;FA;;;SY)", nullptr, Privacy::kept},
        {"Wine's user as the helper", std::wstring(L"O:") + wine_user + L"D:P(A;OICI;FA;;;" + wine_user + L")",
         wine_user, Privacy::kept},
        {"an empty DACL", L"O:BAD:P", nullptr, Privacy::kept},
        // Read alone is too much: the core's output is the administrators'.
        {"users may read", made + L"(A;;FR;;;BU)", nullptr, Privacy::granted},
        {"everyone full control", made + L"(A;OICI;FA;;;WD)", nullptr, Privacy::granted},
        {"a right as small as reading attributes", made + L"(A;;0x80;;;AU)", nullptr, Privacy::granted},
        {"a user named in a deny entry only", made + L"(D;;FA;;;BU)", nullptr, Privacy::kept},
        {"only what is made inside inherits a grant", made + L"(A;OICIIO;FA;;;BU)", nullptr, Privacy::kept},
        {"TrustedInstaller is not the helper's", L"O:BAD:P(A;;FA;;;" + std::wstring(trusted_installer) + L")", nullptr,
         Privacy::granted},
        {"owned by a user", std::wstring(L"O:") + some_user + L"D:P(A;OICI;FA;;;SY)", nullptr, Privacy::owner},
        {"owned by Wine's user, the helper another", std::wstring(L"O:") + wine_user + L"D:P(A;;FA;;;SY)", nullptr,
         Privacy::owner},
    };
    for (const auto& c : cases) {
        const Owned sd = descriptor(c.sddl);
        const Owned own = c.own ? sid(c.own) : nullptr;
        ASSERT_TRUE(sd) << c.what;
        EXPECT_EQ(w32::privacy_fault(sd.get(), own.get()), c.expected) << c.what;
    }
    const NullDacl open_to_all(L"S-1-5-18");
    EXPECT_EQ(w32::privacy_fault(open_to_all.get(), nullptr), Privacy::granted);
}

TEST(CoreLocationRule, AReparsePointIsPassedOnlyWhereNoUserCouldHaveMadeIt) {
    const std::wstring program_files = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
    const std::wstring volume_root =
        L"O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)";
    const std::wstring users_folder = std::wstring(L"O:") + some_user + L"D:(A;;FA;;;" + some_user + L")(A;;FA;;;SY)";
    const std::wstring admins_link = L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
    const std::wstring users_link = std::wstring(L"O:") + some_user + L"D:(A;;FA;;;" + some_user + L")";
    const struct {
        const char* what;
        std::wstring folder, link;
        bool passed;
    } cases[] = {
        {"an administrator's link in Program Files", program_files, admins_link, true},
        {"an administrator's link in the volume root", volume_root, admins_link, true},
        {"a user's link in the volume root, where users may create folders", volume_root, users_link, false},
        {"an administrator's link in a user's folder", users_folder, admins_link, false},
        {"a link users may re-point", program_files, L"O:BAD:(A;;FA;;;BA)(A;;0x100;;;BU)", false},
        {"a link users may delete", program_files, L"O:BAD:(A;;FA;;;BA)(A;;SD;;;AU)", false},
        {"a folder where users may delete entries", L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;BU)", admins_link, false},
    };
    for (const auto& c : cases) {
        const Owned folder = descriptor(c.folder);
        const Owned link = descriptor(c.link);
        ASSERT_TRUE(folder && link) << c.what;
        EXPECT_EQ(w32::may_pass_reparse_point(folder.get(), link.get(), nullptr), c.passed) << c.what;
    }
}

// Reparse data as FSCTL_GET_REPARSE_POINT returns it.
std::vector<std::byte> reparse_data(ULONG tag, const std::wstring& target, ULONG flags = 0) {
    const bool symlink = tag == IO_REPARSE_TAG_SYMLINK;
    const std::size_t names = 8 + 8 + (symlink ? 4 : 0);
    const USHORT bytes = static_cast<USHORT>(target.size() * sizeof(wchar_t));
    std::vector<std::byte> data(names + 2 * bytes + 4);
    const auto put = [&](std::size_t at, auto value) { std::memcpy(data.data() + at, &value, sizeof value); };
    put(0, tag);
    put(4, static_cast<USHORT>(data.size() - 8));
    put(8, USHORT{0});                                      // substitute name offset
    put(10, bytes);                                         // and length
    put(12, static_cast<USHORT>(bytes + sizeof(wchar_t)));  // print name offset
    put(14, bytes);                                         // and length
    if (symlink) put(16, flags);
    std::memcpy(data.data() + names, target.data(), bytes);
    std::memcpy(data.data() + names + bytes + sizeof(wchar_t), target.data(), bytes);
    return data;
}

TEST(CoreLocationRule, LinkTargetsLeadOnlyToLocalVolumes) {
    const std::wstring volume = L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\";
    const ULONG junction = IO_REPARSE_TAG_MOUNT_POINT;
    const ULONG symlink = IO_REPARSE_TAG_SYMLINK;
    const struct {
        ULONG tag;
        std::wstring target;
        ULONG flags;
        std::wstring folder, expected;
    } cases[] = {
        {junction, L"\\??\\C:\\Program Files\\core", 0, L"C:\\x", L"C:\\Program Files\\core"},
        {junction, L"\\??\\D:\\", 0, L"C:\\x", L"D:\\"},
        {junction, L"\\??\\D:", 0, L"C:\\x", L"D:\\"},
        {junction, L"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\", 0, L"C:\\mnt", volume},
        {junction, L"\\??\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\a\\..\\b", 0, L"C:\\mnt", volume + L"b"},
        {symlink, L"\\??\\C:\\a\\..\\..\\b", 0, L"C:\\x", L"C:\\b"},
        {symlink, L"..\\other\\core.exe", SYMLINK_FLAG_RELATIVE, L"C:\\a\\b", L"C:\\a\\other\\core.exe"},
        {symlink, L"..\\..\\..\\..\\x", SYMLINK_FLAG_RELATIVE, L"C:\\a", L"C:\\x"},
        {symlink, L"\\top\\core.exe", SYMLINK_FLAG_RELATIVE, L"C:\\a\\b", L"C:\\top\\core.exe"},
        {symlink, L".\\core.exe", SYMLINK_FLAG_RELATIVE, L"C:\\", L"C:\\core.exe"},
        {symlink, L"core.exe", SYMLINK_FLAG_RELATIVE, volume + L"a", volume + L"a\\core.exe"},
        // Anything but a local volume: the machine would connect out or open a device.
        {symlink, L"\\??\\UNC\\host\\share\\core.exe", 0, L"C:\\x", L""},
        {symlink, L"\\??\\GLOBALROOT\\Device\\Null", 0, L"C:\\x", L""},
        {symlink, L"\\??\\pipe\\core", 0, L"C:\\x", L""},
        {symlink, L"\\Device\\HarddiskVolume1\\core.exe", 0, L"C:\\x", L""},
        {symlink, L"\\\\host\\share\\core.exe", SYMLINK_FLAG_RELATIVE, L"C:\\x", L""},
        {symlink, L"D:\\core.exe", SYMLINK_FLAG_RELATIVE, L"C:\\x", L""},
        {symlink, L"core.exe:stream", SYMLINK_FLAG_RELATIVE, L"C:\\x", L""},
        {junction, L"\\??\\Volume{not-a-volume}\\", 0, L"C:\\x", L""},
        {0x80000013, L"\\??\\C:\\x", 0, L"C:\\x", L""},  // a kind of reparse point that names no target
    };
    for (const auto& c : cases) {
        const auto data = reparse_data(c.tag, c.target, c.flags);
        EXPECT_EQ(utf8(w32::link_target(data.data(), data.size(), c.folder)), utf8(c.expected)) << utf8(c.target);
    }
    // Lengths that reach past the data are not trusted.
    auto data = reparse_data(junction, L"\\??\\C:\\x");
    EXPECT_EQ(w32::link_target(data.data(), data.size() - 1, L"C:\\"), L"");
    EXPECT_EQ(w32::link_target(data.data(), 12, L"C:\\"), L"");
    data[11] = std::byte{0x7f};  // substitute name longer than the buffer
    EXPECT_EQ(w32::link_target(data.data(), data.size(), L"C:\\"), L"");
}

TEST(CoreLocationRule, OnlyTheSystemVolumeHoldsACore) {
    const std::wstring system = L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\";
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\Program Files\\core.exe", true},
        {L"\\\\?\\Volume{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}\\core.exe", true},  // the letter case of hex digits
        {L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\", true},
        // Another volume: a second internal disk, an eSATA or Thunderbolt disk, a folder mount's target.
        {L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef012345678a}\\Program Files\\core.exe", false},
        {L"\\\\?\\Volume{00000000-0000-0000-0000-00000000005a}\\tmp\\core.exe", false},  // Wine's Z:
        // The system volume's name followed by more, then a separator.
        {L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}x\\core.exe", false},
        {L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", false},
        {L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef01234567}\\core.exe", false},
        {L"\\\\?\\Volume{0a1b2c3d+4e5f-6789-abcd-ef0123456789}\\core.exe", false},
        {L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef012345678\u0661}\\core.exe", false},  // a digit, not ASCII
        // Names of other kinds, which GetFinalPathNameByHandleW gives for other options or devices.
        {L"C:\\Program Files\\core.exe", false},
        {L"\\\\?\\C:\\Program Files\\core.exe", false},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\core.exe", false},
        {L"\\Device\\HarddiskVolume3\\core.exe", false},
        {L"\\\\?\\UNC\\server\\share\\core.exe", false},
        {L"", false},
    };
    for (const auto& [file, expected] : cases) EXPECT_EQ(w32::on_system_volume(file, system), expected) << utf8(file);
    // Without a valid system volume nothing passes.
    const std::wstring core = L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}\\core.exe";
    for (const std::wstring bad : {L"", L"C:\\", L"\\\\?\\Volume{0a1b2c3d-4e5f-6789-abcd-ef0123456789}"})
        EXPECT_FALSE(w32::on_system_volume(core, bad)) << utf8(bad);
}

TEST(CoreLocationRule, ReadByEveryoneComesFromTheDacl) {
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", true},
        {L"D:(A;;FR;;;AU)", true},
        {L"D:(A;;GR;;;WD)", true},
        {L"D:(A;;GA;;;WD)", true},
        {L"D:(A;;FA;;;SY)(A;;FA;;;BA)", false},                    // /etc/shadow's like
        {L"D:(A;;0x1200a0;;;BU)", false},                          // attributes and execute, no data
        {L"D:(D;;FR;;;WD)(A;;FR;;;BU)", false},                    // a deny that comes first wins
        {L"D:(A;;FR;;;BU)(D;;FR;;;WD)", true},                     // one that comes later does not
        {L"D:(A;OICIIO;FR;;;BU)", false},                          // for new entries only
        {std::wstring(L"D:(A;;FA;;;") + some_user + L")", false},  // one user is not every user
        {L"D:P", false},
    };
    for (const auto& [sddl, expected] : cases) {
        const Owned sd = descriptor(sddl);
        ASSERT_TRUE(sd) << utf8(sddl);
        EXPECT_EQ(w32::grants_read_to_everyone(sd.get()), expected) << utf8(sddl);
    }
    const NullDacl open_to_all(L"S-1-5-32-544");
    EXPECT_TRUE(w32::grants_read_to_everyone(open_to_all.get()));
}

TEST(CoreFileNames, OnlyDriveLetterPathsReachTheFileSystem) {
    const std::vector<std::pair<std::wstring, bool>> cases = {
        {L"C:\\Program Files\\x\\core.exe", true},
        {L"\\\\?\\C:\\Program Files\\x\\core.exe", true},
        {L"z:\\tmp\\core", true},
        {L"C:\\x\\COM10", true},
        {L"C:\\x\\console.exe", true},
        {L"\\\\.\\pipe\\name", false},
        {L"\\\\.\\NUL", false},
        {L"\\\\.\\C:", false},
        {L"\\\\.\\C:\\x\\core.exe", false},
        {L"\\\\?\\GLOBALROOT\\Device\\Null", false},
        {L"\\\\?\\UNC\\server\\share\\core.exe", false},
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\core.exe", false},
        {L"\\\\server\\share\\core.exe", false},
        {L"//server/share/core.exe", false},
        {L"C:\\x\\CON", false},
        {L"C:\\x\\nul.txt", false},
        {L"C:\\x\\com1.exe", false},
        {L"C:\\x\\LPT9", false},
        {L"C:\\x\\aux .exe", false},
        {L"C:\\x\\COM\u00b9", false},
        {L"C:\\x\\CONOUT$", false},
        {L"C:x", false},
        {L"\u00e9:\\x", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(w32::is_drive_path(name), expected) << utf8(name);
}

TEST(CoreFileNames, NamesOutsideTheFileSystemAreRefusedBeforeAnyOpen) {
    // A pipe server that anyone could have made: the helper must not connect.
    const std::wstring pipe_name = L"\\\\.\\pipe\\core-file-test-" + std::to_wstring(::GetCurrentProcessId());
    const HANDLE server = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1,
                                             4096, 4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const std::vector<std::wstring> names = {
        pipe_name,
        L"\\\\?\\pipe\\core-file-test-" + std::to_wstring(::GetCurrentProcessId()),
        L"\\\\.\\GLOBALROOT\\Device\\NamedPipe\\core-file-test-" + std::to_wstring(::GetCurrentProcessId()),
        L"\\\\?\\GLOBALROOT\\Device\\Null",
        L"NUL",
        L"CON",
        L"C:\\windows\\nul.exe",
        L"\\\\.\\NUL",
        L"\\\\127.0.0.1\\c$\\windows\\notepad.exe",
        L"\\\\?\\UNC\\127.0.0.1\\c$\\windows\\notepad.exe",
        L"\\\\.\\C:",
    };
    for (const auto& name : names) {
        const auto file = pf::CoreFile::open(utf8(name));
        EXPECT_FALSE(file) << utf8(name);
    }
    // Still listening: no client ever reached it.
    EXPECT_FALSE(::ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
    ::CloseHandle(server);
    // The same names the file system holds are opened: the refusal is by name.
    EXPECT_TRUE(pf::CoreFile::open(test_core_path().string()));
    const std::string long_form = utf8(L"\\\\?\\" + test_core_path().wstring());
    EXPECT_TRUE(pf::CoreFile::open(long_form)) << long_form;
}

TEST(CoreFileNames, TheInstalledTestCoreIsReadableExecutableAndProtected) {
    // Its copy under Program Files, made by the account that runs the tests,
    // with no write for others; Windows and Wine both accept that for the
    // helper's own account.
    const auto core = pf::CoreFile::open(test_core_path().string());
    ASSERT_TRUE(core);
    EXPECT_TRUE(core->readable_by_everyone());
    EXPECT_TRUE(core->executable());
    const auto protection = core->check_protected_location();
    EXPECT_TRUE(protection) << (protection ? "" : protection.error());
}

// Wine shows a Unix file's mode as its descriptor. The Wine session leaves a
// folder of Unix modes on the prefix's own drive (the system volume, the only
// one the helper reads from): a folder anyone may write and a file only its
// owner's group may read.
const fs::path unix_modes = "C:\\unix-modes";

TEST(CoreFileNames, UnderWineTheUnixModeDecides) {
    if (!fs::is_directory(unix_modes / "open") || !fs::exists(unix_modes / "unreadable"))
        GTEST_SKIP() << "needs the Unix modes that scripts/wine-session leaves in C:\\unix-modes";
    const auto unreadable = pf::CoreFile::open((unix_modes / "unreadable").string());  // mode 0640
    ASSERT_TRUE(unreadable);
    EXPECT_FALSE(unreadable->readable_by_everyone());

    // Mode 1777, as /tmp (sticky bits do not show through Wine).
    const fs::path folder = unix_modes / "open" / ("core-location-test-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(folder);
    fs::copy_file(test_core_path(), folder / "core.exe", fs::copy_options::overwrite_existing);
    {
        const auto core = pf::CoreFile::open((folder / "core.exe").string());
        ASSERT_TRUE(core);
        const auto protection = core->check_protected_location();
        ASSERT_FALSE(protection);
        EXPECT_EQ(protection.error(), "the core's folder C:\\unix-modes\\open is writable by other users");
    }
    fs::remove_all(folder);
}

// A volume named as the volume rule names it, `\\?\Volume{...}\`.
std::wstring volume_of(const fs::path& path) {
    wchar_t mount[MAX_PATH];
    wchar_t volume[64];
    if (!::GetVolumePathNameW(path.c_str(), mount, MAX_PATH) || !::GetVolumeNameForVolumeMountPointW(mount, volume, 64))
        return {};
    return volume;
}

TEST(CoreFileNames, AFileOffTheSystemVolumeIsRefusedAtTheOpen) {
    // The built test core; its copy under Program Files lies on the system volume.
    wchar_t self[MAX_PATH];
    ASSERT_NE(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    const fs::path built = fs::path(self).parent_path() / TEST_CORE_NAME;
    wchar_t windows[MAX_PATH];
    ASSERT_NE(::GetSystemWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring system = volume_of(windows);
    ASSERT_FALSE(system.empty());
    ASSERT_EQ(volume_of(test_core_path()), system);
    const std::wstring other = volume_of(built);
    if (other.empty() || other == system)
        GTEST_SKIP() << "the build folder lies on the system volume (under Wine it is Z:, a volume of its own)";

    const auto file = pf::CoreFile::open(built.string());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code, static_cast<std::uint32_t>(ERROR_NOT_SUPPORTED));
    // The same bytes on the system volume pass.
    EXPECT_TRUE(pf::CoreFile::open(test_core_path().string()));
    // A helper run from there is held to the same rule.
    const auto helper = pf::check_helper_location(built.string());
    ASSERT_FALSE(helper);
    EXPECT_TRUE(helper.error().starts_with("the helper " + built.string() + " cannot be checked: ")) << helper.error();
    EXPECT_TRUE(helper.error().ends_with("(os error 50)")) << helper.error();
}

// The service runs its own executable's place through the core's rule; the
// fault then speaks of the helper.
TEST(HelperLocation, TheHelpersFolderIsHeldToTheCoresRule) {
    EXPECT_TRUE(pf::check_helper_location(test_core_path().string()));
    const auto missing = pf::check_helper_location((test_core_path().parent_path() / "no-such.exe").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("the helper " + (test_core_path().parent_path() / "no-such.exe").string() +
                                            " cannot be checked: "))
        << missing.error();
    if (!fs::is_directory(unix_modes / "open"))
        GTEST_SKIP() << "needs the Unix modes that scripts/wine-session leaves in C:\\unix-modes";
    const fs::path folder = unix_modes / "open" / ("helper-location-test-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(folder);
    fs::copy_file(test_core_path(), folder / "helper.exe", fs::copy_options::overwrite_existing);
    const auto exposed = pf::check_helper_location((folder / "helper.exe").string());
    fs::remove_all(folder);
    ASSERT_FALSE(exposed);
    EXPECT_EQ(exposed.error(), "the helper's folder C:\\unix-modes\\open is writable by other users");
}

}  // namespace
#endif
