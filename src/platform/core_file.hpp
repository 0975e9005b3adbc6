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
#include <span>
#include <string>
#include <string_view>

namespace helper::platform {

class CoreFile {
public:
    // Opens `path` exactly as spelled (a relative path against the current
    // directory, no extension added, no search path). Fails when the file is
    // missing, unreadable, not a regular file, or open for writing elsewhere.
    static boost::system::result<CoreFile, OsError> open(std::string_view path);

    // Up to buffer.size() bytes from the current position; 0 at the end.
    boost::system::result<std::size_t, OsError> read(std::span<std::byte> buffer);

    // Fails when a writer may have got at the content since the file was
    // opened (Linux: the lease is being broken). Call after the last read.
    boost::system::result<void, OsError> confirm_unchanged() const;

    const std::string& path() const noexcept { return path_; }
    NativeHandle handle() const noexcept { return file_.get(); }

private:
    CoreFile(UniqueHandle file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

    UniqueHandle file_;
    std::string path_;
};

}  // namespace helper::platform
