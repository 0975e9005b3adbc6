#include "platform/core_file.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace helper::platform {
namespace {

// A writer that opens a leased file makes the kernel send the lease holder
// SIGIO, whose default action would end the helper. The notice needs no
// action: the lease is let go when the launch is done, and
// confirm_unchanged() sees a pending break. A handler (not SIG_IGN) is used
// because handlers are reset by exec, so the core starts with the default.
void on_lease_break(int) {}

void catch_lease_breaks() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_lease_break;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGIO, &sa, nullptr);
    });
}

}  // namespace

boost::system::result<CoreFile, OsError> CoreFile::open(std::string_view path) {
    // A name with a NUL in it would silently name another file.
    if (path.find('\0') != std::string_view::npos) return os_error(EINVAL);
    std::string name(path);
    catch_lease_breaks();
    // O_NONBLOCK: a FIFO must not block the open; it is refused by the lease below.
    UniqueHandle fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return last_os_error();
    // Kept clear of 0-2, which the child's standard handles take over.
    if (fd.get() <= STDERR_FILENO) {
        UniqueHandle moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!moved) return last_os_error();
        fd = std::move(moved);
    }
    // Refused (EAGAIN) while anybody holds the file open for writing, and for
    // anything but a regular file; while held, a writer's open waits.
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) return last_os_error();
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return last_os_error();
    return CoreFile(std::move(fd), std::move(name));
}

boost::system::result<std::size_t, OsError> CoreFile::read(std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t n = ::read(file_.get(), buffer.data(), buffer.size());
        if (n >= 0) return {boost::system::in_place_value, static_cast<std::size_t>(n)};
        if (errno != EINTR) return last_os_error();
    }
}

boost::system::result<void, OsError> CoreFile::confirm_unchanged() const {
    // A lease under break reads as F_UNLCK: a writer is waiting to get in.
    const int lease = ::fcntl(file_.get(), F_GETLEASE);
    if (lease < 0) return last_os_error();
    if (lease != F_RDLCK) return os_error(EAGAIN);
    return {};
}

}  // namespace helper::platform
