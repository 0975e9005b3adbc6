#include "platform/core_file.hpp"

#include "platform/win32/wide.hpp"

#include <windows.h>

namespace helper::platform {

boost::system::result<CoreFile, OsError> CoreFile::open(std::string_view path) {
    // A NUL would end the name early and name another file.
    if (path.find('\0') != std::string_view::npos) return os_error(ERROR_INVALID_NAME);
    const auto wide = win32::widen(path);
    if (!wide) return last_os_error();
    // Read sharing only: while this handle lives nobody can open the file for
    // writing, rename it or delete it, and CreateProcessW can still run it.
    UniqueHandle file(::CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return last_os_error();
    // Pipes, consoles and devices are no executables, and reading some never ends.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) return os_error(ERROR_BAD_FILE_TYPE);
    return CoreFile(std::move(file), std::string(path));
}

boost::system::result<std::size_t, OsError> CoreFile::read(std::span<std::byte> buffer) {
    DWORD n = 0;
    const DWORD ask = buffer.size() > MAXDWORD ? MAXDWORD : static_cast<DWORD>(buffer.size());
    if (!::ReadFile(file_.get(), buffer.data(), ask, &n, nullptr)) return last_os_error();
    return {boost::system::in_place_value, static_cast<std::size_t>(n)};
}

boost::system::result<void, OsError> CoreFile::confirm_unchanged() const {
    // The share mode has kept every writer out since the open.
    return {};
}

}  // namespace helper::platform
