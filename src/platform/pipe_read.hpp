#pragma once

#include "platform/unique_handle.hpp"

#include <cstddef>
#include <cstdint>

namespace helper::platform {

struct PipeRead {
    enum class Status { data, end, failed };
    Status status;
    std::size_t count = 0;    // bytes read, for `data`
    std::uint32_t error = 0;  // the system's code, for `failed`
};

// One blocking read of at most `capacity` bytes from the read end of a pipe.
// Interrupted reads are retried; every writer having closed the pipe is `end`.
// On Windows the handle must be open for overlapped reads.
PipeRead read_pipe(NativeHandle pipe, char* buffer, std::size_t capacity);

}  // namespace helper::platform
