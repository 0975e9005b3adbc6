#include "platform/pipe_read.hpp"

#include <cerrno>
#include <unistd.h>

namespace helper::platform {

PipeRead read_pipe(NativeHandle pipe, char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t n = ::read(pipe, buffer, capacity);
        if (n > 0) return {PipeRead::Status::data, static_cast<std::size_t>(n)};
        if (n == 0) return {PipeRead::Status::end};
        if (errno != EINTR) return {PipeRead::Status::failed, 0, static_cast<std::uint32_t>(errno)};
    }
}

}  // namespace helper::platform
