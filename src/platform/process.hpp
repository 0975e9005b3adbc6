#pragma once

// Creating the core process and ending it.

#include "platform/core_file.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_handle.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace helper::platform {

// What the core is started with besides its program file.
struct LaunchCommand {
    std::vector<std::string> arguments;     // after the program name
    std::optional<std::string> safe_paths;  // value of SAFE_PATHS, when given
};

// How a process ended: its exit code as a parent reads it (POSIX: 128 +
// signal for a killed one, which tells it from exit(128 + N) no more), and
// the signal apart where one ended it (never on Windows, whose crash codes
// are NTSTATUS values in `code`).
struct ExitStatus {
    std::uint32_t code = 0;
    std::optional<int> signal;

    bool operator==(const ExitStatus&) const = default;
};

// A process this helper created, and the containment that holds it with
// every process it starts (Windows: a job of its own; Linux: the cores'
// cgroup where the helper has a delegated one, else a process group of its
// own, which a process leaves with setsid or setpgid). Owns its handles;
// releasing it closes them and leaves the processes alone.
class ChildProcess {
public:
#ifdef _WIN32
    ChildProcess(UniqueHandle process, UniqueHandle thread, UniqueHandle job) noexcept
        : process_(std::move(process)), thread_(std::move(thread)), job_(std::move(job)) {}
#else
    // `pidfd` names the process `pid` for as long as it is held, even once
    // the process has ended and its number has gone to another. `cgroup` is
    // the open folder of its cgroup, or none when its process group (the
    // number `pid`) contains it. `adopted`: created by an earlier helper,
    // so this one is not its parent and learns that it ended, never how.
    ChildProcess(int pid, UniqueHandle pidfd, UniqueHandle cgroup, bool adopted = false) noexcept
        : pid_(pid), pidfd_(std::move(pidfd)), cgroup_(std::move(cgroup)), adopted_(adopted) {}
    ChildProcess(ChildProcess&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)),
          pidfd_(std::move(o.pidfd_)),
          cgroup_(std::move(o.cgroup_)),
          adopted_(o.adopted_) {}
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        cgroup_ = std::move(o.cgroup_);
        adopted_ = o.adopted_;
        return *this;
    }
#endif

    std::uint32_t id() const noexcept;
    // Asks the system to end the process and everything in its containment:
    // the process with exit code 1 (SIGKILL on POSIX). A failure (the process
    // has already ended) is ignored. It reaches the process created and what
    // it started, no other (POSIX: through the pidfd; the process group only
    // while its number is still the core's), also after the process has ended
    // and been reaped, and may run while another thread is blocked in wait().
    void terminate() noexcept;
    // Waits until the process has ended and reaps it. Its exit code (POSIX:
    // 128 + signal for a killed one), or why the wait failed (POSIX: ECHILD
    // once an earlier wait() has reaped it, and for an adopted process once
    // it has ended: its parent reaps it).
    boost::system::result<std::uint32_t, OsError> wait() noexcept;
    // The same wait, with the signal told apart.
    boost::system::result<ExitStatus, OsError> wait_status() noexcept;
    // After terminate(): waits until nothing of the containment runs where
    // the system tells (a cgroup's "populated 0"). Returns at once for a
    // process group, whose members are other processes' children by then,
    // and for a job: terminate() has had the system end all of it.
    void wait_for_containment() noexcept;

private:
#ifdef _WIN32
    UniqueHandle process_;
    UniqueHandle thread_;
    UniqueHandle job_;
#else
    int pid_ = -1;
    UniqueHandle pidfd_;
    UniqueHandle cgroup_;
    bool adopted_ = false;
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

// The core that an earlier helper of the service `service` created and left
// running, taken over before this helper serves, as if this one had created
// it: its stop ends all it started. It must run a file whose SHA-256 is
// `expected_digest`, hashed through the system's own name for the running
// image (no one can write a file that a process runs).
// Linux: found in the cores' cgroup, which only root can write, as the one
// process there whose parent is outside it and that leads its own process
// group, started before this helper. Whatever else the cgroup holds, with no
// such core, is ended. None without a delegated cgroup.
// Windows: found by the record each launch leaves under the service's key
// (pid, creation time, the core's handle to its job); a core recorded as
// created but never resumed is ended, never adopted. Records are kept from
// this call on.
std::optional<ChildProcess> adopt_running_core(std::string_view service, std::string_view expected_digest) noexcept;

// Before the helper ends: waits (at most a few seconds) for a core creation
// under way to finish and keeps any later one from starting, so that no core
// is left half made (Windows creates it suspended and resumes it after a check).
void stop_creating_processes() noexcept;

// The helper's own process id.
std::uint32_t own_process_id() noexcept;

// Ends the whole process at once with `code` (ExitProcess on Windows), without
// unwinding or running destructors; calls stop_creating_processes() first.
[[noreturn]] void end_process(std::uint32_t code) noexcept;

}  // namespace helper::platform
