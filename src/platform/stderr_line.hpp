#pragma once

#include <cstdio>
#include <string_view>

namespace helper::platform {

// One diagnostic line on standard error. Without a stream (the normal case
// under a service manager) the line is lost and nothing fails.
inline void write_stderr_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace helper::platform
