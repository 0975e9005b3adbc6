#pragma once

// The pipe that carries a child's standard error to the helper.

#include "platform/os_error.hpp"
#include "platform/unique_handle.hpp"

#include <boost/system/result.hpp>

#include <cstddef>
#include <string>

namespace helper::platform {

struct Pipe {
    UniqueHandle read;   // the helper's end; never inherited
    UniqueHandle write;  // the end a child is given
#ifdef _WIN32
    // A handle value may name another object once closed; the name is gone with the pipe.
    std::wstring name;
#endif
};

// POSIX: both ends close-on-exec and clear of descriptors 0-2, so that a dup2
// onto a standard descriptor cannot collide with them. Windows: a named pipe
// with one instance that only SYSTEM and the helper's account may open, the
// read end overlapped (as read_pipe wants it), the write end inheritable.
boost::system::result<Pipe, OsError> create_pipe();

// One blocking read of at most `capacity` bytes from the read end of a pipe:
// the count read, 0 once every writer has closed the pipe. Interrupted reads
// and a writer's zero-byte writes are retried.
boost::system::result<std::size_t, OsError> read_pipe(NativeHandle pipe, char* buffer, std::size_t capacity);

// Called after a read that found less than its buffer holds: lets a child
// that writes a line at a time fill the pipe for a moment, so that the next
// read takes many lines at once instead of one (each read costs a wake of
// every event watcher). It only delays the next read. POSIX: about 50 us and
// the thread's timer slack. Windows: returns at once, because its sleeps
// last a timer tick (up to 15.6 ms).
void pause_after_short_read() noexcept;

}  // namespace helper::platform
