#pragma once

// The executable named by a start request, opened once: it is hashed through
// this handle and the core process is created from this same file, whose
// content nobody can change while the handle is held (Windows: no write or
// delete sharing; Linux: a read lease, and the process is executed from the
// descriptor itself).

#include "platform/os_error.hpp"
#include "platform/unique_handle.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace helper::platform {

class CoreFile {
public:
    // Opens `path` for hashing. Anything but a regular file on a local file system is refused
    // before it is opened for reading (POSIX: O_PATH then fstat, then reopen through
    // /proc/self/fd or openat with O_RDONLY; Windows: device, pipe, UNC and non-fixed-drive names
    // refused after GetFullPathNameW, then the path walked from its volume root one component at
    // a time without following reparse points, attribute access only; type, volume and location
    // rules on that handle before the file's data is opened from it). The hold against writers
    // (Linux read lease, Windows FILE_SHARE_READ only) is taken only when the helper may execute
    // the file (Windows: and it lies where no unprivileged user can change it).
    static boost::system::result<CoreFile, OsError> open(std::string_view path);
    // Every local user may read the file (POSIX: the mode grants read to others; Windows: the
    // DACL grants FILE_READ_DATA to Users, Authenticated Users or Everyone).
    bool readable_by_everyone() const;
    // Success when the helper may execute the file; otherwise the error its exec would give
    // (POSIX EACCES "Permission denied (os error 13)", Windows ERROR_ACCESS_DENIED 5).
    boost::system::result<void, OsError> executable() const;
    // The file and every folder above it can be changed by no unprivileged user; otherwise a
    // text naming the folder (or file) at fault, e.g. "the core's folder /x/y is writable by
    // other users".
    boost::system::result<void, std::string> check_protected_location() const;

    // Up to buffer.size() bytes from the current position; 0 at the end.
    boost::system::result<std::size_t, OsError> read(std::span<std::byte> buffer);

    // Fails when a writer may have got at the content since the file was
    // opened (Linux: the lease is being broken). Call after the last read.
    boost::system::result<void, OsError> confirm_unchanged() const;

    const std::string& path() const noexcept { return path_; }
    NativeHandle handle() const noexcept { return file_.get(); }

private:
    CoreFile(UniqueHandle file, std::string path, std::uint32_t exec_error = 0)
        : file_(std::move(file)), path_(std::move(path)), exec_error_(exec_error) {}

    UniqueHandle file_;
    std::string path_;
    std::uint32_t exec_error_ = 0;  // the system's code when the helper may not execute the file
    // Windows: the view the content is read through, and the location rule's
    // verdict at the open, which decided whether writers were held off.
    struct Reader;
    std::shared_ptr<Reader> reader_;
    std::string location_fault_;
};

}  // namespace helper::platform
