#pragma once

// Which file systems the core may be read and run from: those that store the
// bytes written to them. The kernel's own (proc, sys, tracing, debugging and
// the like) make a file's content up at each read, and some of their reads
// block until the kernel has something to say or take what they read away from
// its rightful reader; FUSE and network file systems answer from a process or
// another host, which may give a second read other bytes than the first.

#include <cstdint>
#include <optional>
#include <string>

namespace helper::platform {

// `magic` is statfs's f_type, whose values all fit 32 bits.
bool stores_its_own_content(std::uint32_t magic);

// "proc", "ext2/3/4", or "0x…" for a type without a name here.
std::string file_system_name(std::uint32_t magic);

// The whole text of the file `name` beneath the open folder `folder`
// (AT_FDCWD: `name` as it stands), none when it cannot be read. Plain reads:
// a file stream would bring in the locale machinery, some hundred KiB of
// resident pages, for a few short kernel files.
std::optional<std::string> read_file_at(int folder, const char* name);

}  // namespace helper::platform
