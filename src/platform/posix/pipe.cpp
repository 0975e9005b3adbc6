#include "platform/pipe.hpp"

#include <cerrno>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace helper::platform {

boost::system::result<Pipe, OsError> create_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
    Pipe p{UniqueHandle(fds[0]), UniqueHandle(fds[1])};
    for (UniqueHandle* end : {&p.read, &p.write}) {
        if (end->get() > STDERR_FILENO) continue;
        UniqueHandle moved(::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!moved) return last_os_error();
        *end = std::move(moved);
    }
    return p;
}

boost::system::result<std::size_t, OsError> read_pipe(NativeHandle pipe, char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t n = ::read(pipe, buffer, capacity);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

void pause_after_short_read() noexcept {
    // A signal that cuts it short costs nothing but a smaller next read.
    const timespec pause{0, 50'000};
    ::nanosleep(&pause, nullptr);
}

}  // namespace helper::platform
