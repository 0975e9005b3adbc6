/*
 * Judges whether accounts other than the expected ones can read or change a file, folder or link,
 * and works out which local file a path or link leads to. The permission checks take a security
 * descriptor and walk its DACL through entry_at, which brings the entries into one form. The path
 * functions work on text and raw link data without touching the disk: link_target finds a root
 * with root_length and resolves the rest beneath it, and an empty result means the target is not
 * accepted. final_path and same_file work on open handles and compare file identities.
 */
#include "platform/win32/file_security.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwctype>
#include <mutex>

namespace helper::platform::win32 {
namespace {

constexpr ACCESS_MASK read_data = FILE_READ_DATA;
// Rights that let their holder change the object or its permissions; with
// FILE_WRITE_ATTRIBUTES a file or an empty folder can be made a link.
constexpr ACCESS_MASK change_rights = WRITE_DAC | WRITE_OWNER | DELETE | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES;
// Rights that add to the object: new content, new files or folders.
constexpr ACCESS_MASK add_rights = FILE_WRITE_DATA | FILE_APPEND_DATA;

// Generic rights such as GENERIC_WRITE have bits of their own, which do not overlap change_rights
// or add_rights. Unmapped, an entry granting them would slip past those tests.
ACCESS_MASK mapped(ACCESS_MASK mask) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    ::MapGenericMask(&mask, &mapping);
    return mask;
}

// A SID from its text form, made once for the life of the process.
PSID well_known(const wchar_t* text) {
    PSID sid = nullptr;
    ::ConvertStringSidToSidW(text, &sid);
    return sid;
}

// Null members are skipped, which covers a SID that could not be made and an `own` that is null
// because the process token could not be read.
bool sid_in(PSID sid, std::initializer_list<PSID> set) {
    for (PSID s : set)
        if (s != nullptr && ::EqualSid(sid, s)) return true;
    return false;
}

PSID everyone() {
    static const PSID s = well_known(L"S-1-1-0");
    return s;
}
PSID authenticated_users() {
    static const PSID s = well_known(L"S-1-5-11");
    return s;
}
PSID users() {
    static const PSID s = well_known(L"S-1-5-32-545");
    return s;
}
PSID local_system() {
    static const PSID s = well_known(L"S-1-5-18");
    return s;
}
PSID administrators() {
    static const PSID s = well_known(L"S-1-5-32-544");
    return s;
}
PSID trusted_installer() {
    static const PSID s = well_known(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    return s;
}

// CREATOR OWNER and its kin stand for whoever creates an entry; they match
// nobody in an access check.
bool is_placeholder(PSID sid) {
    // Compares just the identifier authority, the 3 in S-1-3-0 (CREATOR OWNER), not the numbers
    // after it.
    const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(sid);
    static constexpr SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
    return std::equal(std::begin(authority->Value), std::end(authority->Value), std::begin(creator.Value));
}

// One access control entry, its generic rights already mapped. The SID points into the ACL, so an
// Entry must not outlive the descriptor it was read from.
struct Entry {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
    PSID sid;  // null for entry types whose layout is not the plain one
};

Entry entry_at(PACL acl, DWORD index) {
    void* raw = nullptr;
    if (!::GetAce(acl, index, &raw)) return {0, 0, 0, nullptr};
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
        // These four types share one layout, with the SID straight after the mask, so one cast
        // serves them. The condition a callback entry carries after its SID is not evaluated.
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        return {header->AceType, header->AceFlags, mapped(ace->Mask), &ace->SidStart};
    }
    default: {
        // Object entries keep their SID further on; their mask sits where every
        // other entry's does.
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        // The null SID makes grants_read_to_everyone pass over the entry, while protection_fault
        // and privacy_fault hold it against the object if it allows a right they look for.
        return {header->AceType, header->AceFlags, mapped(ace->Mask), nullptr};
    }
    }
}

bool is_allow(BYTE type) {
    return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
           type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
}

bool is_deny(BYTE type) {
    return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
           type == ACCESS_DENIED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

// Reserved device names stay devices in any folder and with any extension.
bool is_device_name(std::wstring_view component) {
    // Cut at the first dot or colon, then stripped of trailing spaces: `nul.txt` comes down to
    // `nul` and `con .txt` to `con`.
    const std::size_t end = component.find_first_of(L".:");
    std::wstring_view base = component.substr(0, end);
    while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
    std::wstring upper;
    for (const wchar_t c : base) upper += static_cast<wchar_t>(std::towupper(c));
    static constexpr std::array<std::wstring_view, 6> plain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const auto name : plain)
        if (upper == name) return true;
    // Exactly four characters: COM1 is a device, COM10 is an ordinary name.
    if (upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT"))) {
        const wchar_t d = upper[3];
        // Windows also counts the superscript digits one to three.
        return (d >= L'0' && d <= L'9') || d == L'\u00b9' || d == L'\u00b2' || d == L'\u00b3';
    }
    return false;
}

}  // namespace

// The first entry that applies to the object itself, names one of the three broad groups and
// covers reading data decides, whichever group it names. A deny ahead of an allow therefore gives
// false, as does a DACL with no such entry or one that cannot be read.
bool grants_read_to_everyone(PSECURITY_DESCRIPTOR sd) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return false;
    if (!present || dacl == nullptr) return true;  // no DACL: no restriction
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        const Entry e = entry_at(dacl, i);
        if ((e.flags & INHERIT_ONLY_ACE) != 0 || (e.mask & read_data) == 0) continue;
        if (e.sid == nullptr || !sid_in(e.sid, {everyone(), authenticated_users(), users()})) continue;
        if (is_deny(e.type)) return false;
        if (is_allow(e.type)) return true;
    }
    return false;
}

// The owner is checked first, because an owner can rewrite the permissions whatever the DACL says.
// Deny entries are not weighed: an allow entry for another account counts even where a deny would
// cancel it, so the result errs towards a fault.
Fault protection_fault(PSECURITY_DESCRIPTOR sd, Place place, PSID own) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr) return Fault::owner;
    const auto trusted = [own](PSID sid) {
        return sid_in(sid, {local_system(), administrators(), trusted_installer(), own});
    };
    if (!trusted(owner)) return Fault::owner;

    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return Fault::writable;
    if (!present || dacl == nullptr) return Fault::writable;  // everyone may do anything
    // In a folder above the place, others may add entries, since a new neighbour does not replace
    // the component the path goes through. Rights to delete that component or change permissions
    // stay forbidden there too.
    const ACCESS_MASK forbidden = place == Place::above ? change_rights : change_rights | add_rights;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        const Entry e = entry_at(dacl, i);
        if (!is_allow(e.type) || (e.flags & INHERIT_ONLY_ACE) != 0 || (e.mask & forbidden) == 0) continue;
        // An entry we cannot read is taken to name someone else.
        if (e.sid != nullptr && (trusted(e.sid) || is_placeholder(e.sid))) continue;
        return Fault::writable;
    }
    return Fault::none;
}

// Stricter than protection_fault: a mere read right for another account is a fault, and
// TrustedInstaller is not accepted as owner or grantee. For example, an entry allowing Users
// FILE_READ_DATA gives granted here but no fault there. A missing DACL counts as granted, since it
// restricts nobody.
Privacy privacy_fault(PSECURITY_DESCRIPTOR sd, PSID own) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    const auto trusted = [own](PSID sid) { return sid_in(sid, {local_system(), administrators(), own}); };
    if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr || !trusted(owner))
        return Privacy::owner;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr)
        return Privacy::granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        const Entry e = entry_at(dacl, i);
        // Inherit-only entries apply to what is made inside, which is checked
        // when it is opened; CREATOR OWNER stands for the creator, one of us.
        if (!is_allow(e.type) || (e.flags & INHERIT_ONLY_ACE) != 0 || e.mask == 0) continue;
        if (e.sid != nullptr && (trusted(e.sid) || is_placeholder(e.sid))) continue;
        return Privacy::granted;
    }
    return Privacy::kept;
}

// The folder may let others add entries, but the link itself is held to the full rule, since write
// access to it is enough to change where it leads.
bool may_pass_reparse_point(PSECURITY_DESCRIPTOR folder, PSECURITY_DESCRIPTOR point, PSID own) {
    return protection_fault(folder, Place::above, own) == Fault::none &&
           protection_fault(point, Place::core, own) == Fault::none;
}

namespace {

bool is_volume_root_name(std::wstring_view name) {
    // \\?\Volume{01234567-89ab-cdef-0123-456789abcdef}
    static constexpr std::wstring_view prefix = L"\\\\?\\Volume{";
    // 37 is the 36 characters of the GUID plus the closing brace.
    if (name.size() != prefix.size() + 37 || !name.starts_with(prefix) || name.back() != L'}') return false;
    for (std::size_t i = prefix.size(); i + 1 < name.size(); ++i) {
        const std::size_t at = i - prefix.size();
        const wchar_t c = name[i];
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (c != L'-') return false;
        } else if (!std::iswxdigit(c) || c > 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

// `X:\` or `\\?\Volume{...}\`: the part of a path that no link can take away.
std::size_t root_length(std::wstring_view path) {
    // The length takes in the trailing backslash: 3 for `C:\x`, 49 for the volume form. A bare
    // `C:` has none and gives 0, which callers take as no local root.
    if (path.size() >= 3 && path[0] <= 0x7f && std::iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\') return 3;
    const std::size_t close = path.find(L'}');
    if (close != std::wstring_view::npos && close + 1 < path.size() && path[close + 1] == L'\\' &&
        is_volume_root_name(path.substr(0, close + 1)))
        return close + 2;
    return 0;
}

namespace {

// `root` followed by `rest`, its `.` and `..` resolved by name as the system
// resolves a link's target; empty when a component could name something else.
std::wstring join_resolved(std::wstring_view root, std::wstring_view rest) {
    std::wstring out(root);
    // The floor for `..`: however many there are, the result never climbs above the root.
    const std::size_t keep = out.size();
    while (!rest.empty()) {
        const std::size_t slash = rest.find(L'\\');
        const std::wstring_view part = rest.substr(0, slash);
        rest = slash == std::wstring_view::npos ? std::wstring_view() : rest.substr(slash + 1);
        if (part.empty() || part == L".") continue;
        if (part == L"..") {
            // With root `C:\`, `C:\a\b` shrinks to `C:\a`. From `C:\a` the last backslash is the
            // root's own at index 2, and the maximum with 3 keeps it.
            if (out.size() > keep) out.resize(std::max(keep, out.find_last_of(L'\\', out.size() - 1)));
            if (out.size() > keep && out.back() == L'\\') out.pop_back();
            continue;
        }
        // A colon would name a stream and `/` could be read as a separator, so one such component
        // rejects the whole target.
        if (part.find_first_of(L"/:*?\"<>|") != std::wstring_view::npos) return {};
        if (out.size() > keep) out += L'\\';
        out += part;
    }
    return out;
}

// Copies the bytes because the fields need not be aligned for T. It checks no bounds; the caller
// must have done so.
template <typename T>
T read_at(const std::byte* data, std::size_t at) {
    T value;
    std::memcpy(&value, data + at, sizeof value);
    return value;
}

}  // namespace

// Takes the raw reparse data of a link that lies in `folder` and returns an absolute path on a
// drive letter or volume name. The result is empty for other kinds of reparse point, for lengths
// that do not fit the buffer and for targets elsewhere, such as a network share.
std::wstring link_target(const void* raw, std::size_t size, std::wstring_view folder) {
    const auto* data = static_cast<const std::byte*>(raw);
    constexpr std::size_t header = 8;  // tag, data length, reserved
    if (size < header + 8) return {};
    const auto tag = read_at<ULONG>(data, 0);
    const std::size_t length = read_at<USHORT>(data, 4);
    // The length comes from the data itself, so it must be checked against the bytes really there
    // before any offset is measured against it.
    if (header + length > size) return {};
    std::size_t names = header + 8;  // the four offsets and lengths
    bool relative = false;
    if (tag == IO_REPARSE_TAG_SYMLINK) {
        if (length < 12) return {};
        relative = (read_at<ULONG>(data, header + 8) & SYMLINK_FLAG_RELATIVE) != 0;
        // A symbolic link has four bytes of flags before its names, so they start at byte 20; a
        // mount point's start at 16.
        names += 4;
    } else if (tag != IO_REPARSE_TAG_MOUNT_POINT || length < 8) {
        return {};
    }
    // The first offset and length describe the substitute name, the one the system follows. The
    // print name is for display and is not read.
    const std::size_t offset = read_at<USHORT>(data, header);
    const std::size_t bytes = read_at<USHORT>(data, header + 2);
    // An odd byte count would split a UTF-16 unit. The sum is made in size_t, where two 16-bit
    // values cannot wrap.
    if (bytes % 2 != 0 || bytes == 0 || names + offset + bytes > header + length) return {};
    std::wstring target(bytes / 2, L'\0');
    std::memcpy(target.data(), data + names + offset, bytes);
    // A NUL inside would cut the path short in calls that take a C string, which would then open a
    // different file from the one judged.
    if (target.find(L'\0') != std::wstring::npos) return {};

    if (relative) {
        const std::size_t root = root_length(folder);
        if (root == 0) return {};
        // `\x` starts at the link's own root, anything else in its folder;
        // `\\host` would name a share.
        if (target.starts_with(L"\\\\")) return {};
        // For a link in `C:\a\b`, the target `\x` gives `C:\x` and `..\x` gives `C:\a\x`.
        if (target.front() == L'\\') return join_resolved(folder.substr(0, root), target);
        return join_resolved(folder.substr(0, root), std::wstring(folder.substr(root)) + L'\\' + target);
    }
    // Absolute targets are NT names: only a drive letter's or a volume's own
    // name leads to a local file system.
    static constexpr std::wstring_view nt_prefix = L"\\??\\";
    if (!target.starts_with(nt_prefix)) return {};
    std::wstring dos = target.substr(nt_prefix.size());
    if (dos.size() == 2 && dos[1] == L':') dos += L'\\';
    if (dos.starts_with(L"Volume{")) dos.insert(0, L"\\\\?\\");
    const std::size_t root = root_length(dos);
    if (root == 0) return {};
    return join_resolved(std::wstring_view(dos).substr(0, root), std::wstring_view(dos).substr(root));
}

namespace {

// `\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\`, the part of `path` that names
// its volume; empty when `path` does not start with it.
std::wstring_view volume_guid_root(std::wstring_view path) {
    static constexpr std::wstring_view prefix = L"\\\\?\\Volume{";
    constexpr std::size_t guid = 36;
    if (!path.starts_with(prefix) || path.size() < prefix.size() + guid + 2) return {};
    for (std::size_t i = 0; i < guid; ++i) {
        const wchar_t c = path[prefix.size() + i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != L'-' : (!std::iswxdigit(c) || c > 0x7f)) return {};
    }
    if (path.substr(prefix.size() + guid, 2) != L"}\\") return {};
    return path.substr(0, prefix.size() + guid + 2);
}

}  // namespace

// Both paths must start with a volume GUID name. `C:\x` gives false even if it lies on that
// volume, so callers must pass the volume form. Case is ignored because the hexadecimal digits may
// come in either.
bool on_system_volume(std::wstring_view file, std::wstring_view system_volume) {
    const std::wstring_view a = volume_guid_root(file);
    const std::wstring_view b = volume_guid_root(system_volume);
    if (a.empty() || b.empty() || a.size() != b.size()) return false;
    return std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

bool is_drive_path(std::wstring_view full) {
    // `\\?\C:\x` is judged as `C:\x`; `\\?\UNC\host` then fails the drive letter test.
    if (full.starts_with(L"\\\\?\\")) full.remove_prefix(4);
    else if (full.starts_with(L"\\\\") || full.starts_with(L"//")) return false;
    if (full.size() < 3 || !std::iswalpha(full[0]) || full[0] > 0x7f || full[1] != L':' || full[2] != L'\\')
        return false;
    // The backslash at index 2 is always found, so `last` is a valid index. The last component
    // alone is tested: `C:\x\nul.txt` is refused.
    const std::size_t last = full.find_last_of(L"\\/");
    return !is_device_name(full.substr(last + 1));
}

// Checks nothing itself: it gives `C:\` for a path that passes is_drive_path, and simply the first
// three characters of anything else.
std::wstring drive_root(std::wstring_view full) {
    if (full.starts_with(L"\\\\?\\")) full.remove_prefix(4);
    return std::wstring(full.substr(0, 3));
}

std::wstring final_path(HANDLE file) {
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    // Asked with no buffer, the call returns the size including the final NUL; on success it
    // returns the length without it. So `n >= need` below means the path grew between the two
    // calls.
    const DWORD need = ::GetFinalPathNameByHandleW(file, nullptr, 0, flags);
    if (need == 0) return {};
    std::wstring path(need, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(file, path.data(), need, flags);
    if (n == 0 || n >= need) return {};
    path.resize(n);
    // Only a drive path loses its `\\?\`; a network path keeps it.
    if (path.starts_with(L"\\\\?\\") && path.size() >= 7 && path[5] == L':' && path[6] == L'\\') path.erase(0, 4);
    // Without the prefix the ordinary name rules apply again, and a name ending in a dot or space
    // can lead elsewhere. The path is therefore opened once more and returned only if it reaches
    // the same file. Backup semantics let this work for folders, and the identification level
    // keeps a pipe server at that name from acting as this process.
    const HANDLE again = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (again == INVALID_HANDLE_VALUE) return {};
    const bool same = same_file(again, file);
    ::CloseHandle(again);
    return same ? path : std::wstring();
}

// The 128-bit id is preferred because the older 64-bit index need not be unique on ReFS. Both
// handles must be open during the comparison, as an id can be reused once its file is gone. If
// neither query works, the files count as different.
bool same_file(HANDLE a, HANDLE b) {
    FILE_ID_INFO ia{}, ib{};
    if (::GetFileInformationByHandleEx(a, FileIdInfo, &ia, sizeof ia) &&
        ::GetFileInformationByHandleEx(b, FileIdInfo, &ib, sizeof ib))
        return ia.VolumeSerialNumber == ib.VolumeSerialNumber &&
               std::memcmp(&ia.FileId, &ib.FileId, sizeof ia.FileId) == 0;
    BY_HANDLE_FILE_INFORMATION fa{}, fb{};
    if (!::GetFileInformationByHandle(a, &fa) || !::GetFileInformationByHandle(b, &fb)) return false;
    return fa.dwVolumeSerialNumber == fb.dwVolumeSerialNumber && fa.nFileIndexHigh == fb.nFileIndexHigh &&
           fa.nFileIndexLow == fb.nFileIndexLow;
}

// The SID lies in the static buffer, so it stays valid for the life of the process and must not be
// freed. A failure is not tried again: the result then stays null, and sid_in ignores it.
PSID current_user_sid() {
    static std::once_flag once;
    static std::array<BYTE, SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)> buffer{};
    static PSID sid = nullptr;
    std::call_once(once, [] {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        if (::GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size))
            sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        ::CloseHandle(token);
    });
    return sid;
}

}  // namespace helper::platform::win32
