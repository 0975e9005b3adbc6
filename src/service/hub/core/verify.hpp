#pragma once

#include "platform/core_file.hpp"
#include "platform/os_error.hpp"

#include <boost/system/result.hpp>

#include <stop_token>
#include <string>
#include <string_view>

namespace helper::hub {

// SHA-256 of the whole content of `file`, read from where it stands in blocks
// of 128 KiB, as 64 lowercase hexadecimal characters. Gives up with an error
// between two blocks once `stop` is requested.
boost::system::result<std::string, platform::OsError> file_sha256_hex(platform::CoreFile& file,
                                                                      const std::stop_token& stop = {});
// The same for the file named by `path`, opened and closed here.
boost::system::result<std::string, platform::OsError> file_sha256_hex(std::string_view path);

// The answer to a start request for any file but the core; `found` is the
// file's digest, empty when it could not be read.
std::string refusal_message(std::string_view found);

// Why a named file is not run: the refusal message, or a launch error found
// before the file was read (where it lies rules reading it out), which is
// answered and logged as any launch error.
struct Rejection {
    std::string text;
    bool launch_error = false;
};

// Accepted: the open file, which the core process must be created from (the
// bytes that were hashed are the bytes that run). Rejected: the refusal
// message, also when `stop` cut the hashing short, or the launch error.
boost::system::result<platform::CoreFile, Rejection> verify_core_executable(std::string_view path,
                                                                            const std::stop_token& stop = {});

}  // namespace helper::hub
