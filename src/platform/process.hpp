#pragma once

// Creating the core process and ending it.

#include "platform/core_file.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_handle.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace helper::platform {

// What the core is started with besides its program file.
struct LaunchCommand {
    std::vector<std::string> arguments;     // after the program name
    std::optional<std::string> safe_paths;  // value of SAFE_PATHS, when given
};

// A process this helper created. Owns its handles; releasing it closes them
// and leaves the process alone.
class ChildProcess {
public:
#ifdef _WIN32
    ChildProcess(UniqueHandle process, UniqueHandle thread) noexcept
        : process_(std::move(process)), thread_(std::move(thread)) {}
#else
    explicit ChildProcess(int pid) noexcept : pid_(pid) {}
    ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        pid_ = std::exchange(o.pid_, -1);
        return *this;
    }
#endif

    std::uint32_t id() const noexcept;
    // Asks the system to end the process with exit code 1 (SIGKILL on POSIX).
    // A failure (the process has already ended) is ignored.
    void terminate() noexcept;
    // Waits until the process has ended. Its exit code (POSIX: 128 + signal
    // for a killed one), or nullopt when the wait failed.
    std::optional<std::uint32_t> wait() noexcept;

private:
#ifdef _WIN32
    UniqueHandle process_;
    UniqueHandle thread_;
#else
    int pid_ = -1;  // -1 once reaped
#endif
};

struct CreatedProcess {
    ChildProcess process;
    UniqueHandle stderr_read;  // the helper's end of the child's standard error
};

// Starts `program` with `command`. The child receives the helper's standard
// input and output, the write end of a new pipe as standard error, and no
// other handle; the environment is the helper's own with SAFE_PATHS set when
// given (and, on POSIX, without NOTIFY_SOCKET). Returns once the program is
// running, or the error that kept it from starting.
boost::system::result<CreatedProcess, OsError> create_core_process(const CoreFile& program,
                                                                   const LaunchCommand& command);

// Ends the whole process at once with `code` (ExitProcess on Windows), without
// unwinding or running destructors.
[[noreturn]] void end_process(std::uint32_t code) noexcept;

}  // namespace helper::platform
