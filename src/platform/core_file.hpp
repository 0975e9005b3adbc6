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
    // Every local user may search every folder above the file, so its existence, type and
    // owner are no secret (Linux: the group class, the others class and every named ACL entry of
    // each folder grant search, the real folders with links resolved; Windows: not walked, true).
    bool reachable_by_everyone() const;
    // Every local user may read the file (Linux: reachable_by_everyone, and the group class, the
    // others class and every named ACL entry grant read; Windows: the DACL grants FILE_READ_DATA
    // to Users, Authenticated Users or Everyone).
    bool readable_by_everyone() const;
    // Success when the helper may execute the file; otherwise the error its exec would give
    // (POSIX EACCES "Permission denied (os error 13)", Windows ERROR_ACCESS_DENIED 5).
    boost::system::result<void, OsError> executable() const;
    // The file and every folder above it can be changed by no unprivileged user; otherwise a
    // text naming the folder (or file) at fault, e.g. "the core's folder /x/y is writable by
    // other users".
    boost::system::result<void, std::string> check_protected_location() const;
    // The rules that decide whether the file may be read at all, to be passed before the first
    // read; otherwise a text naming the fault. Linux: the file lies on a file system that stores
    // its own content (open() did not open the content of one that does not) and passes the
    // location rule. Windows: open() admitted local fixed drives only; the location rule runs
    // before the launch.
    boost::system::result<void, std::string> check_before_reading() const;

    // Up to buffer.size() bytes from the current position; 0 at the end. Linux: the end is the
    // size the file had when it was opened, and a file found shorter or longer fails.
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
    std::string storage_fault_;     // Linux: why the content was not opened
    std::uint64_t unread_ = 0;      // Linux: bytes of the opened size not read yet
    // Windows: the view the content is read through, and the location rule's
    // verdict at the open, which decided whether writers were held off.
    struct Reader;
    std::shared_ptr<Reader> reader_;
    std::string location_fault_;
};

// The helper's own executable passes the location rule that a core must pass:
// whoever can change its folder could put a library there that the loader
// takes before the system's. Otherwise a text naming the folder (or file) at
// fault, e.g. "the helper's folder C:\x is writable by other users".
boost::system::result<void, std::string> check_own_location();
// The same for the executable named by `image`.
inline boost::system::result<void, std::string> check_helper_location(std::string_view image) {
    auto own = CoreFile::open(image);
    if (!own) return "the helper " + std::string(image) + " cannot be checked: " + own.error().text();
    auto checked = own->check_protected_location();
    if (checked) return {};
    // The rule speaks of the core; here the subject is the helper itself.
    std::string text = checked.error();
    static constexpr std::string_view core = "the core";
    if (text.starts_with(core)) text.replace(0, core.size(), "the helper");
    return text;
}

}  // namespace helper::platform
