#include "platform/process.hpp"

#include "platform/child_environment.hpp"
#include "platform/pipe.hpp"
#include "platform/posix/core_cgroup.hpp"
#include "platform/posix/descriptor_limit.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace helper::platform {
namespace {

// An ignored SIGCHLD (or SA_NOCLDWAIT), inherited from whoever started the
// helper, makes the kernel reap an ended core at once: its exit status would be
// lost and its number free for another process before the pidfd is taken. Set
// back to the default before every creation, so every core stays until its
// own pidfd reaps it.
void keep_ended_children() {
    struct sigaction sa {};
    if (::sigaction(SIGCHLD, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL && (sa.sa_flags & SA_NOCLDWAIT) == 0)
        return;
    sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);
}

// Called through syscall(): this C library's <sys/pidfd.h> lacks C linkage in C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int pidfd_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

[[noreturn]] void report_and_exit(int error_pipe) {
    const int error = errno;
    [[maybe_unused]] auto n = ::write(error_pipe, &error, sizeof error);
    ::_exit(127);
}

// Runs in the vforked child of a threaded process: async-signal-safe calls only.
// `cgroup_procs` is the cores' cgroup.procs open for writing, or -1.
[[noreturn]] void exec_child(int program, int stderr_write, int error_pipe, int cgroup_procs, char* const* argv,
                             char* const* envp) {
    // Before the program runs, so that nothing it starts is outside. A core
    // that cannot be contained is not started: a stop could not end all of it.
    if (cgroup_procs >= 0 && ::write(cgroup_procs, "0", 1) != 1) report_and_exit(error_pipe);
    // Without a cgroup the group is the containment; with one, a terminal's
    // signals for the helper's group still do not reach the core.
    if (::setpgid(0, 0) != 0) report_and_exit(error_pipe);
    if (::dup2(stderr_write, STDERR_FILENO) < 0) report_and_exit(error_pipe);
    // Whoever opened the other descriptors, and however, they end at exec.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit limit{};
        const rlim_t max =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
        for (rlim_t fd = STDERR_FILENO + 1; fd < max; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    // The helper's handlers must not run here, and the core starts with the
    // default for every signal, whatever the helper inherited, except SIGPIPE:
    // ignored, so that once the helper has gone (the reading end of standard
    // error with it) the core's writes fail with EPIPE instead of ending it.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (::sigaction(sig, nullptr, &sa) != 0) continue;
        const auto wanted = sig == SIGPIPE ? SIG_IGN : SIG_DFL;
        if (sa.sa_handler == wanted && (sa.sa_flags & SA_SIGINFO) == 0) continue;
        sa = {};
        sa.sa_handler = wanted;
        ::sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    restore_original_descriptor_limit();
    // The verified descriptor itself: no second look-up of the path.
    ::fexecve(program, argv, envp);
    report_and_exit(error_pipe);
}

// vfork: the child borrows the parent's memory until it execs, so no page
// tables are copied (fork took milliseconds per launch); only the calling
// thread waits meanwhile. exec_child makes system calls only and never returns.
__attribute__((noinline)) pid_t start_child(int program, int stderr_write, int error_pipe, int cgroup_procs,
                                            char* const* argv, char* const* envp) {
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(program, stderr_write, error_pipe, cgroup_procs, argv, envp);
    return pid;
}

}  // namespace

std::uint32_t ChildProcess::id() const noexcept { return static_cast<std::uint32_t>(pid_); }

void ChildProcess::terminate() noexcept {
    if (cgroup_) {
        kill_cgroup(cgroup_.get());
    } else if (pid_ > 0) {
        // The group's number is the core's, and no process can take it while
        // the core is unreaped or any member of the group is left. So the
        // group is signalled while the pidfd still reaches the core, or when
        // no process has the number (a reaped core, members perhaps left).
        const bool held = pidfd_ && pidfd_signal(pidfd_.get(), 0) == 0;
        if (held || (::kill(pid_, 0) != 0 && errno == ESRCH)) ::kill(-pid_, SIGKILL);
    }
    // The pidfd, not the number: once the core is reaped the signal fails
    // (ESRCH) instead of reaching whoever got the number next. It also
    // reaches a core that has left its group.
    if (pidfd_) pidfd_signal(pidfd_.get(), SIGKILL);
}

void ChildProcess::wait_for_containment() noexcept {
    if (cgroup_) wait_cgroup_empty(cgroup_.get());
}

boost::system::result<ExitStatus, OsError> ChildProcess::wait_status() noexcept {
    // Nothing here changes the object, so terminate() may run meanwhile.
    if (!pidfd_) return os_error(ECHILD);
    if (adopted_) {
        // Readable once the process has ended; waitid() would refuse at once.
        pollfd ended{pidfd_.get(), POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        return os_error(ECHILD);
    }
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    while (r < 0 && errno == EINTR);
    if (r != 0) return last_os_error();
    if (info.si_code == CLD_EXITED) return ExitStatus{static_cast<std::uint32_t>(info.si_status), std::nullopt};
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        return ExitStatus{static_cast<std::uint32_t>(128 + info.si_status), info.si_status};
    return os_error(ECHILD);
}

boost::system::result<std::uint32_t, OsError> ChildProcess::wait() noexcept {
    auto status = wait_status();
    if (!status) return status.error();
    return status->code;
}

boost::system::result<CreatedProcess, OsError> create_core_process(const CoreFile& program,
                                                                   const LaunchCommand& command) {
    // Everything the child needs is made here, before vfork: it may not allocate.
    if (has_nul(program.path())) return os_error(EINVAL);
    std::vector<std::string> args;
    args.reserve(command.arguments.size() + 1);
    args.push_back(program.path());
    for (const auto& a : command.arguments) {
        if (has_nul(a)) return os_error(EINVAL);
        args.push_back(a);
    }
    if (command.safe_paths && has_nul(*command.safe_paths)) return os_error(EINVAL);

    std::vector<std::string> current;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) current.emplace_back(*e);
    // The service manager's notify socket belongs to the helper alone.
    const std::vector<std::string> env = child_environment<char>(current, "SAFE_PATHS", command.safe_paths,
                                                                 {std::string_view("NOTIFY_SOCKET")}, NameCase::exact);

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    auto stderr_pipe = create_pipe();
    if (!stderr_pipe) return stderr_pipe.error();
    // Carries the child's errno when exec fails; closes unread when it succeeds.
    auto error_pipe = create_pipe();
    if (!error_pipe) return error_pipe.error();

    // Opened here: the child may not look names up.
    UniqueHandle cgroup;
    UniqueHandle cgroup_procs;
    if (const int folder = cores_cgroup(); folder >= 0) {
        cgroup.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        cgroup_procs.reset(::openat(folder, "cgroup.procs", O_WRONLY | O_CLOEXEC));
        if (!cgroup || !cgroup_procs) return last_os_error();
    }

    keep_ended_children();
    // No handler may run in the child between vfork and exec.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = start_child(program.handle(), stderr_pipe->write.get(), error_pipe->write.get(),
                                  cgroup_procs ? cgroup_procs.get() : -1, argv.data(), envp.data());
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return os_error(static_cast<std::uint32_t>(fork_error));
    // vfork has returned: the child has called exec or exited, and only this
    // process can reap it (SIGCHLD is not ignored), so its number still names it.
    UniqueHandle pidfd(pidfd_open(pid));
    if (!pidfd) {
        const OsError error = last_os_error();
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return error;
    }

    stderr_pipe->write.reset();
    error_pipe->write.reset();
    int child_error = 0;
    ssize_t n;
    do n = ::read(error_pipe->read.get(), &child_error, sizeof child_error);
    while (n < 0 && errno == EINTR);
    if (n == sizeof child_error) {
        ChildProcess failed(pid, std::move(pidfd), {});
        failed.wait();
        return os_error(static_cast<std::uint32_t>(child_error));
    }
    return CreatedProcess{ChildProcess(pid, std::move(pidfd), std::move(cgroup)), std::move(stderr_pipe->read)};
}

// A child is running by the time create_core_process returns, and one in the
// middle of its creation runs on when the helper ends: there is no half-made
// state to wait for.
void stop_creating_processes() noexcept {}

std::uint32_t own_process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

void end_process(std::uint32_t code) noexcept { std::_Exit(static_cast<int>(code)); }

}  // namespace helper::platform
