#include "platform/core_file.hpp"

#include "platform/win32/file_security.hpp"
#include "platform/win32/wide.hpp"

#include <windows.h>

#include <aclapi.h>

#include <memory>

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
    return full;
}

// Identification is all a pipe server reached through a link could get of
// the helper's token: never impersonation.
constexpr DWORD open_flags =
    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

}  // namespace

boost::system::result<CoreFile, OsError> CoreFile::open(std::string_view path) {
    // A NUL would end the name early and name another file.
    if (path.find('\0') != std::string_view::npos) return os_error(ERROR_INVALID_NAME);
    const auto wide = win32::widen(path);
    if (!wide) return wide.error();
    auto full = local_full_path(*wide);
    if (!full) return full.error();

    // Read sharing only, for a file the helper may run: while this handle
    // lives nobody can open it for writing, rename it or delete it, and
    // CreateProcessW can still run it. Any other file is only hashed, with
    // full sharing, so that naming it holds up nobody's writes.
    std::uint32_t exec_error = 0;
    UniqueHandle file(::CreateFileW(full->c_str(), GENERIC_READ | FILE_EXECUTE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, open_flags, nullptr));
    if (!file && ::GetLastError() == ERROR_ACCESS_DENIED) {
        exec_error = ERROR_ACCESS_DENIED;
        file = UniqueHandle(::CreateFileW(full->c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, open_flags, nullptr));
    }
    if (!file) return last_os_error();
    // Pipes, consoles and devices are no executables, and reading some never ends.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return os_error(ERROR_BAD_FILE_TYPE);
    return CoreFile(std::move(file), std::string(path), exec_error);
}

boost::system::result<std::size_t, OsError> CoreFile::read(std::span<std::byte> buffer) {
    DWORD n = 0;
    const DWORD ask = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
    if (!::ReadFile(file_.get(), buffer.data(), ask, &n, nullptr)) return last_os_error();
    return {boost::system::in_place_value, static_cast<std::size_t>(n)};
}

boost::system::result<void, OsError> CoreFile::confirm_unchanged() const {
    // The share mode has kept every writer out since the open; a file opened
    // with full sharing is never run.
    return {};
}

bool CoreFile::readable_by_everyone() const {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetSecurityInfo(file_.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                          &raw) != ERROR_SUCCESS)
        return false;
    const SecurityDescriptor sd(raw);
    return win32::grants_read_to_everyone(sd.get());
}

boost::system::result<void, OsError> CoreFile::executable() const {
    if (exec_error_ != 0) return os_error(exec_error_);
    return {};
}

boost::system::result<void, std::string> CoreFile::check_protected_location() const {
    // The held file pins the folders of its final path: a folder that holds an
    // open file cannot be renamed, and the path has no link left to re-point.
    const std::wstring path = win32::final_path(file_.get());
    if (path.empty() || !win32::is_drive_path(path)) return std::string("the core's location cannot be read");
    if (::GetDriveTypeW(win32::drive_root(path).c_str()) != DRIVE_FIXED)
        return "the core " + win32::narrow(path) + " is not on a local fixed drive";
    const PSID own = win32::current_user_sid();

    std::wstring current = path;
    win32::Place place = win32::Place::core;
    for (;;) {
        const std::string subject =
            (place == win32::Place::core ? "the core " : "the core's folder ") + win32::narrow(current);
        PSECURITY_DESCRIPTOR raw = nullptr;
        const DWORD got = place == win32::Place::core
                              ? ::GetSecurityInfo(file_.get(), SE_FILE_OBJECT,
                                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                                  nullptr, nullptr, nullptr, &raw)
                              : ::GetNamedSecurityInfoW(current.c_str(), SE_FILE_OBJECT,
                                                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                        nullptr, nullptr, nullptr, nullptr, &raw);
        if (got != ERROR_SUCCESS) return subject + " cannot be checked: " + os_error(got).text();
        const SecurityDescriptor sd(raw);
        switch (win32::protection_fault(sd.get(), place, own)) {
        case win32::Fault::owner: return subject + " is owned by another user";
        case win32::Fault::writable: return subject + " is writable by other users";
        case win32::Fault::none: break;
        }
        if (current.size() <= 3) return {};  // the volume root `X:\`
        const std::size_t slash = current.find_last_of(L'\\');
        current.resize(slash <= 2 ? 3 : slash);
        place = place == win32::Place::core ? win32::Place::core_folder : win32::Place::above;
    }
}

boost::system::result<void, std::string> CoreFile::check_before_reading() const {
    // open() has admitted local fixed drives only; the location rule runs before the launch.
    return {};
}

}  // namespace helper::platform
