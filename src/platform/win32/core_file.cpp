#include "platform/core_file.hpp"

#include "platform/win32/file_security.hpp"
#include "platform/win32/wide.hpp"

#include <windows.h>

#include <aclapi.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace helper::platform {
namespace {

struct LocalFreeDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreeDeleter>;

// A name GetFullPathNameW made absolute, refused unless it lies on a local
// fixed drive: a pipe, device, share or volume name would make the helper
// connect out or talk to a device before anything could be checked.
boost::system::result<std::wstring, OsError> local_full_path(const std::wstring& name) {
    const DWORD need = ::GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (need == 0) return last_os_error();
    std::wstring full(need, L'\0');
    const DWORD n = ::GetFullPathNameW(name.c_str(), need, full.data(), nullptr);
    if (n == 0 || n >= need) return last_os_error();
    full.resize(n);
    if (!win32::is_drive_path(full)) return os_error(ERROR_BAD_PATHNAME);
    if (::GetDriveTypeW(win32::drive_root(full).c_str()) != DRIVE_FIXED) return os_error(ERROR_NOT_SUPPORTED);
    if (full.starts_with(L"\\\\?\\")) full.erase(0, 4);
    return full;
}

constexpr ACCESS_MASK look_access = FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr NTSTATUS oplock_break_in_progress = 0x00000108;
// Links passed on the way to one file; the system itself gives up after 63.
constexpr int max_links = 31;

// `name` inside the folder `dir` (an empty name: `dir`'s own file again, as
// ReOpenFile does it). Never waits: an oplock that another process holds
// makes the open complete at once, and such a file is refused rather than
// waited for (its holder could keep the helper waiting for good). A pipe
// server reached through a link would get identification, never
// impersonation.
boost::system::result<UniqueHandle, OsError> open_at(HANDLE dir, std::wstring_view name, ACCESS_MASK access,
                                                     ULONG share, ULONG options) {
    if (name.size() > 0x7fff) return os_error(ERROR_FILENAME_EXCED_RANGE);
    UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(name.size() * sizeof(wchar_t)), const_cast<wchar_t*>(name.data())};
    SECURITY_QUALITY_OF_SERVICE qos{sizeof qos, SecurityIdentification, SECURITY_STATIC_TRACKING, FALSE};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
    attributes.SecurityQualityOfService = &qos;
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    const NTSTATUS status =
        ::NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, share, FILE_OPEN,
                       options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_COMPLETE_IF_OPLOCKED, nullptr, 0);
    if (status < 0) return os_error(::RtlNtStatusToDosError(status));
    UniqueHandle file(opened);
    if (status == oplock_break_in_progress) return os_error(ERROR_SHARING_VIOLATION);
    return file;
}

SecurityDescriptor security_of(HANDLE object) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD got = ::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &raw);
    if (got != ERROR_SUCCESS) {
        ::SetLastError(got);
        return nullptr;
    }
    return SecurityDescriptor(raw);
}

std::wstring joined(std::wstring_view folder, std::wstring_view name) {
    std::wstring path(folder);
    if (!path.ends_with(L'\\')) path += L'\\';
    path += name;
    return path;
}

struct Step {
    UniqueHandle handle;
    std::wstring path;
};

// The file named by `path` (`X:\...`), reached from the volume root one name
// at a time, each name opened inside the folder handle above it with
// attribute access and without following reparse points: nothing can be
// swapped into a part already looked at, and no link leads anywhere before
// it has been judged. A link is followed only when no unprivileged account
// could have made or re-pointed it, by starting over from its target.
// Returns the chain of the last walk, volume root first, the file last.
boost::system::result<std::vector<Step>, OsError> walk(std::wstring path, bool& file_is_reparse_point) {
    int links = 0;
    for (;;) {
        const std::size_t root = win32::root_length(path);
        if (root == 0) return os_error(ERROR_BAD_PATHNAME);
        std::vector<Step> chain;
        const std::wstring root_name =
            path.starts_with(L"\\\\?\\") ? path.substr(0, root) : L"\\\\?\\" + path.substr(0, root);
        chain.push_back({UniqueHandle(::CreateFileW(root_name.c_str(), look_access, share_all, nullptr, OPEN_EXISTING,
                                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                                    nullptr)),
                         path.substr(0, root)});
        if (!chain.back().handle) return last_os_error();

        std::wstring_view rest = std::wstring_view(path).substr(root);
        bool restarted = false;
        while (!restarted) {
            const std::size_t slash = rest.find(L'\\');
            const std::wstring_view name = rest.substr(0, slash);
            rest = slash == std::wstring_view::npos ? std::wstring_view() : rest.substr(slash + 1);
            // GetFullPathNameW leaves these only in a `\\?\` name, where they would be taken literally.
            if (name.empty() || name == L"." || name == L"..") return os_error(ERROR_INVALID_NAME);
            const bool last = slash == std::wstring_view::npos;
            auto next = open_at(chain.back().handle.get(), name, look_access, share_all,
                                FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT);
            if (!next) return next.error();
            FILE_ATTRIBUTE_TAG_INFO info{};
            if (!::GetFileInformationByHandleEx(next->get(), FileAttributeTagInfo, &info, sizeof info))
                return last_os_error();
            Step step{std::move(*next), joined(chain.back().path, name)};
            const bool reparse_point = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
            if (reparse_point) {
                const SecurityDescriptor folder = security_of(chain.back().handle.get());
                const SecurityDescriptor point = security_of(step.handle.get());
                if (!folder || !point ||
                    !win32::may_pass_reparse_point(folder.get(), point.get(), win32::current_user_sid()))
                    return os_error(ERROR_CANT_ACCESS_FILE);
                if (IsReparseTagNameSurrogate(info.ReparseTag)) {
                    if (++links > max_links) return os_error(ERROR_CANT_RESOLVE_FILENAME);
                    std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
                    DWORD got = 0;
                    if (!::DeviceIoControl(step.handle.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                                           static_cast<DWORD>(data.size()), &got, nullptr))
                        return last_os_error();
                    const std::wstring target = win32::link_target(data.data(), got, chain.back().path);
                    if (target.empty()) return os_error(ERROR_CANT_ACCESS_FILE);
                    path = rest.empty() ? target : joined(target, rest);
                    restarted = true;
                    continue;
                }
            }
            const bool folder = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (last) {
                if (folder) return os_error(ERROR_ACCESS_DENIED);
                file_is_reparse_point = reparse_point;
                chain.push_back(std::move(step));
                return chain;
            }
            if (!folder) return os_error(ERROR_PATH_NOT_FOUND);
            chain.push_back(std::move(step));
        }
    }
}

// The file must lie on the system's own volume. Its volume is read from the
// open file, so a folder mount or link on the way cannot make it look like
// another; both sides are named by volume GUID, which a drive letter or a
// mount folder merely points to.
boost::system::result<void, OsError> check_volume(HANDLE file) {
    wchar_t windows[MAX_PATH];
    const UINT length = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return last_os_error();
    wchar_t mount[MAX_PATH];
    wchar_t system_volume[64];
    if (!::GetVolumePathNameW(windows, mount, MAX_PATH) ||
        !::GetVolumeNameForVolumeMountPointW(mount, system_volume, static_cast<DWORD>(std::size(system_volume))))
        return last_os_error();
    const DWORD need = ::GetFinalPathNameByHandleW(file, nullptr, 0, VOLUME_NAME_GUID);
    if (need == 0) return last_os_error();
    std::wstring final_path(need, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(file, final_path.data(), need, VOLUME_NAME_GUID);
    if (n == 0 || n >= need) return last_os_error();
    final_path.resize(n);
    if (!win32::on_system_volume(final_path, system_volume)) return os_error(ERROR_NOT_SUPPORTED);
    return {};
}

// The location rule on the chain the walk held: the file, its folder and
// every folder up to the volume root, read from the open handles. Empty when
// no unprivileged account can change any of them; otherwise the fault, the
// innermost first.
std::string location_fault(const std::vector<Step>& chain) {
    const PSID own = win32::current_user_sid();
    win32::Place place = win32::Place::core;
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
        const std::string subject =
            (place == win32::Place::core ? "the core " : "the core's folder ") + win32::narrow(step->path);
        const SecurityDescriptor sd = security_of(step->handle.get());
        if (!sd) return subject + " cannot be checked: " + last_os_error().text();
        switch (win32::protection_fault(sd.get(), place, own)) {
        case win32::Fault::owner: return subject + " is owned by another user";
        case win32::Fault::writable: return subject + " is writable by other users";
        case win32::Fault::none: break;
        }
        place = place == win32::Place::core ? win32::Place::core_folder : win32::Place::above;
    }
    return {};
}

// Views of at most this many bytes (a multiple of the allocation granularity) are mapped.
constexpr std::uint64_t view_bytes = 16u << 20;

}  // namespace

// A byte-range lock that another process takes stops ReadFile but not a
// read-only view of the file (mapped reads are paging I/O), so a locked
// range is read through the view.
struct CoreFile::Reader {
    UniqueHandle mapping;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    const std::byte* view = nullptr;
    std::uint64_t view_at = 0;
    std::uint64_t view_size = 0;

    ~Reader() {
        if (view != nullptr) ::UnmapViewOfFile(view);
    }
};

boost::system::result<CoreFile, OsError> CoreFile::open(std::string_view path) {
    // A NUL would end the name early and name another file.
    if (path.find('\0') != std::string_view::npos) return os_error(ERROR_INVALID_NAME);
    const auto wide = win32::widen(path);
    if (!wide) return wide.error();
    auto full = local_full_path(*wide);
    if (!full) return full.error();

    bool reparse_point = false;
    auto chain = walk(std::move(*full), reparse_point);
    if (!chain) return chain.error();
    const HANDLE look = chain->back().handle.get();
    // Pipes, consoles and devices are no executables, and reading some never ends.
    if (::GetFileType(look) != FILE_TYPE_DISK) return os_error(ERROR_BAD_FILE_TYPE);
    if (auto volume = check_volume(look); !volume) return volume.error();
    std::string fault = location_fault(*chain);

    // Read sharing only, for a file the helper may run from where it lies:
    // while this handle lives nobody can open it for writing, rename it or
    // delete it, and CreateProcessW can still run it. Any other file is only
    // hashed, with full sharing, so that naming it holds up nobody's writes.
    // A file that was no reparse point when looked at is not followed should
    // it have become one since.
    const ULONG options = FILE_NON_DIRECTORY_FILE | (reparse_point ? 0 : FILE_OPEN_REPARSE_POINT);
    std::uint32_t exec_error = 0;
    boost::system::result<UniqueHandle, OsError> data = os_error(ERROR_ACCESS_DENIED);
    if (fault.empty()) {
        data = open_at(look, L"", GENERIC_READ | FILE_EXECUTE, FILE_SHARE_READ, options);
        if (!data && data.error().code == ERROR_ACCESS_DENIED) exec_error = ERROR_ACCESS_DENIED;
    }
    if (!fault.empty() || exec_error != 0) data = open_at(look, L"", GENERIC_READ, share_all, options);
    if (!data) return data.error();

    auto reader = std::make_shared<Reader>();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(data->get(), &size)) return last_os_error();
    reader->size = static_cast<std::uint64_t>(size.QuadPart);
    CoreFile file(std::move(*data), std::string(path), exec_error);
    file.reader_ = std::move(reader);
    file.location_fault_ = std::move(fault);
    return file;
}

boost::system::result<std::size_t, OsError> CoreFile::read(std::span<std::byte> buffer) {
    Reader& r = *reader_;
    const std::uint64_t left = r.offset < r.size ? r.size - r.offset : 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::uint64_t>({buffer.size(), left, MAXDWORD}));
    if (ask == 0) return {boost::system::in_place_value, std::size_t{0}};
    // Plain reads are the fast way (several times faster than a view under
    // Wine); a range that another process has locked is read through the view.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(r.offset);
    at.OffsetHigh = static_cast<DWORD>(r.offset >> 32);
    DWORD n = 0;
    if (::ReadFile(file_.get(), buffer.data(), ask, &n, &at)) {
        // The file grew since it was opened: only the size found then is hashed.
        r.offset += n;
        return {boost::system::in_place_value, static_cast<std::size_t>(n)};
    }
    if (::GetLastError() == ERROR_HANDLE_EOF) return {boost::system::in_place_value, std::size_t{0}};
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return last_os_error();
    // Made only when needed: a mapping of a file larger than the system will
    // map (Wine refuses a huge sparse one) must not stop its plain reads.
    if (!r.mapping) {
        r.mapping = UniqueHandle(::CreateFileMappingW(file_.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (!r.mapping) return last_os_error();
    }
    if (r.view == nullptr || r.offset < r.view_at || r.offset >= r.view_at + r.view_size) {
        if (r.view != nullptr) ::UnmapViewOfFile(r.view);
        r.view_at = r.offset & ~(view_bytes - 1);
        r.view_size = std::min(view_bytes, r.size - r.view_at);
        r.view = static_cast<const std::byte*>(
            ::MapViewOfFile(r.mapping.get(), FILE_MAP_READ, static_cast<DWORD>(r.view_at >> 32),
                            static_cast<DWORD>(r.view_at), static_cast<SIZE_T>(r.view_size)));
        if (r.view == nullptr) return last_os_error();
    }
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(ask, r.view_at + r.view_size - r.offset));
    std::memcpy(buffer.data(), r.view + (r.offset - r.view_at), got);
    r.offset += got;
    return {boost::system::in_place_value, got};
}

boost::system::result<void, OsError> CoreFile::confirm_unchanged() const {
    // The share mode has kept every writer out since the open; a file opened
    // with full sharing is never run.
    return {};
}

bool CoreFile::reachable_by_everyone() const { return true; }

bool CoreFile::readable_by_everyone() const {
    const SecurityDescriptor sd = security_of(file_.get());
    return sd && win32::grants_read_to_everyone(sd.get());
}

boost::system::result<void, OsError> CoreFile::executable() const {
    if (exec_error_ != 0) return os_error(exec_error_);
    return {};
}

boost::system::result<void, std::string> CoreFile::check_protected_location() const {
    // Judged at the open on the handles of the walk; a file that passed has
    // been held since, and the held file pins the folders above it (a folder
    // that holds an open file cannot be renamed).
    if (!location_fault_.empty()) return location_fault_;
    return {};
}

boost::system::result<void, std::string> CoreFile::check_before_reading() const {
    // open() has admitted files on the system volume only; the location rule runs before the launch.
    return {};
}

}  // namespace helper::platform
