// Stand-in for the Windows service control manager on the systemd notify
// protocol: NOTIFY_SOCKET is the "controller", every status report is one
// datagram (sent by libsystemd), and SIGTERM/SIGINT/SIGHUP become
// STOP/STOP/PARAMCHANGE controls delivered on the dispatcher's thread, as the
// real dispatcher does.
#include "platform/service_control.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "platform/system_log.hpp"
#include "platform/unique_handle.hpp"

namespace helper::platform {
namespace {

// Owned by run_service_dispatcher and by the service main's thread, which
// may outlive it (see there); the status handle points at it.
struct Dispatcher {
    std::mutex mutex;
    bool connected = false;  // NOTIFY_SOCKET answered when the dispatcher started
    ControlHandlerFn handler = nullptr;
    void* context = nullptr;
    UniqueHandle stopped_event;  // eventfd: STOPPED reported or service main returned
};

// Registration names no dispatcher, so the running one is found here. Set
// and cleared by run_service_dispatcher; every registration comes from its
// service main.
std::mutex running_mutex;
std::shared_ptr<Dispatcher> running;

// Whether $NOTIFY_SOCKET takes datagrams: sd_notify only says so once a
// report is lost. Only the names sd_notify sends to count: an absolute path,
// or @name in the abstract namespace.
bool notify_socket_answers() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || (*name != '/' && *name != '@')) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(name);
    if (len >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, name, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    UniqueHandle fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0;
}

const char* state_name(std::uint32_t state) {
    switch (state) {
    case service_state::start_pending: return "START_PENDING";
    case service_state::running: return "RUNNING";
    case service_state::stop_pending: return "STOP_PENDING";
    case service_state::stopped: return "STOPPED";
    default: return "UNKNOWN";
    }
}

std::string status_datagram(const ServiceStatus& s) {
    std::string msg;
    msg += "X_SERVICE_STATE=" + std::to_string(s.current_state) + "\n";
    msg += "X_CONTROLS_ACCEPTED=" + std::to_string(s.controls_accepted) + "\n";
    msg += "X_WIN32_EXIT_CODE=" + std::to_string(s.win32_exit_code) + "\n";
    msg += "X_SERVICE_SPECIFIC_EXIT_CODE=" + std::to_string(s.service_specific_exit_code) + "\n";
    msg += "X_CHECKPOINT=" + std::to_string(s.checkpoint) + "\n";
    msg += "X_WAIT_HINT=" + std::to_string(s.wait_hint_ms) + "\n";
    msg += std::string("STATUS=") + state_name(s.current_state);
    if (s.current_state == service_state::stopped && s.win32_exit_code == error_service_specific_error)
        msg += " (service-specific exit code " + std::to_string(s.service_specific_exit_code) + ")";
    else if (s.current_state == service_state::stopped) msg += " (exit code " + std::to_string(s.win32_exit_code) + ")";
    msg += "\n";
    if (s.current_state == service_state::start_pending || s.current_state == service_state::stop_pending)
        msg += "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{s.wait_hint_ms} * 1000) + "\n";
    if (s.current_state == service_state::running) msg += "READY=1\n";
    if (s.current_state == service_state::stop_pending || s.current_state == service_state::stopped)
        msg += "STOPPING=1\n";
    return msg;
}

// The caller holds the dispatcher's lock, so that reports keep their order.
// A datagram is sent whole or not at all.
boost::system::result<void, OsError> send_datagram(const std::string& msg) {
    const int sent = ::sd_notify(0, msg.c_str());
    if (sent < 0) return os_error(static_cast<std::uint32_t>(-sent));
    if (sent == 0) return os_error(ENOTCONN);  // NOTIFY_SOCKET gone from the environment
    return {};
}

void signal_event(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

}  // namespace

boost::system::result<void, FailedCall> run_service_dispatcher(std::string_view, ServiceMainFn service_main) {
    const auto owned = std::make_shared<Dispatcher>();
    auto& d = *owned;
    if (!notify_socket_answers())
        return FailedCall{"StartServiceCtrlDispatcher (NOTIFY_SOCKET)",
                          OsError{error_failed_service_controller_connect,
                                  "The service process could not connect to the service controller."}};

    // Controls arrive as signals; they are taken from a signalfd on this
    // thread, never in a signal handler. Every thread started from here on
    // inherits the mask, so no other thread sees them.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &controls, nullptr);
    UniqueHandle signals(::signalfd(-1, &controls, SFD_CLOEXEC));
    UniqueHandle ended(::eventfd(0, EFD_CLOEXEC));
    if (!signals || !ended) return FailedCall{"StartServiceCtrlDispatcher (signalfd)", last_os_error()};
    // Without its own copy of `ended` a report of STOPPED could not end the
    // loop below, and the copy outlives a detached service main.
    UniqueHandle stopped_event(::fcntl(ended.get(), F_DUPFD_CLOEXEC, 0));
    UniqueHandle main_done(::eventfd(0, EFD_CLOEXEC));
    if (!stopped_event || !main_done) return FailedCall{"StartServiceCtrlDispatcher (eventfd)", last_os_error()};
    {
        std::lock_guard lock(d.mutex);
        d.connected = true;
        d.stopped_event = std::move(stopped_event);
    }

    {
        std::lock_guard lock(running_mutex);
        running = owned;
    }
    // The service main and the threads it ends before returning report
    // through the dispatcher: this thread keeps it alive for them.
    std::thread main_thread([owned, service_main, done_fd = main_done.get(), ended_fd = ended.get()] {
        service_main();
        signal_event(done_fd);
        signal_event(ended_fd);
    });

    pollfd fds[2] = {{signals.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) break;
        if (fds[0].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signals.get(), &info, sizeof info) != sizeof info) continue;
            const std::uint32_t control =
                info.ssi_signo == SIGHUP ? service_control::paramchange : service_control::stop;
            ControlHandlerFn handler;
            void* context;
            {
                std::lock_guard lock(d.mutex);
                handler = d.handler;
                context = d.context;
            }
            if (handler != nullptr) handler(control, context);
        }
    }

    // As with the real dispatcher the process may end once STOPPED is
    // reported; the service main gets a moment to finish its last steps.
    pollfd done{main_done.get(), POLLIN, 0};
    {
        std::lock_guard lock(running_mutex);
        running.reset();
    }
    if (::poll(&done, 1, 5000) > 0) main_thread.join();
    else {
        // The thread still signals these when it finishes.
        main_done.release();
        ended.release();
        main_thread.detach();
    }
    return {};
}

boost::system::result<StatusHandle, OsError> register_control_handler(std::string_view, ControlHandlerFn handler,
                                                                      void* context) {
    std::shared_ptr<Dispatcher> owned;
    {
        std::lock_guard lock(running_mutex);
        owned = running;
    }
    if (!owned) return os_error(ENOTCONN);
    auto& d = *owned;
    std::lock_guard lock(d.mutex);
    if (!d.connected) return os_error(ENOTCONN);
    d.handler = handler;
    d.context = context;
    return static_cast<StatusHandle>(&d);
}

boost::system::result<void, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status) {
    auto& d = *static_cast<Dispatcher*>(handle);
    const std::string msg = status_datagram(status);
    std::lock_guard lock(d.mutex);
    if (auto sent = send_datagram(msg); !sent) return sent;
    if (status.current_state == service_state::stopped) signal_event(d.stopped_event.get());
    return {};
}

boost::system::result<void, OsError> set_service_status_text(StatusHandle handle, std::string_view text) {
    auto& d = *static_cast<Dispatcher*>(handle);
    std::string msg = "STATUS=";
    msg += text;
    msg += '\n';
    std::lock_guard lock(d.mutex);
    return send_datagram(msg);
}

// Restart= and RestartSec= of the unit.
boost::system::result<void, FailedCall> set_recovery_actions(std::string_view, const RecoveryActions&) { return {}; }

void store_descriptor(std::string_view name, NativeHandle fd) noexcept {
    try {
        // FDPOLL=0: a stored pipe stays when its writer ends, until dropped.
        const std::string msg = "FDSTORE=1\nFDNAME=" + std::string(name) + "\nFDPOLL=0\n";
        ::sd_pid_notify_with_fds(0, 0, msg.c_str(), &fd, 1);
    } catch (...) {
    }
}

void drop_stored_descriptors(std::string_view name) noexcept {
    try {
        const std::string msg = "FDSTOREREMOVE=1\nFDNAME=" + std::string(name) + "\n";
        ::sd_notify(0, msg.c_str());
    } catch (...) {
    }
}

UniqueHandle take_stored_descriptor(std::string_view name) noexcept {
    // LISTEN_* are read once and taken from the environment, so that no core inherits them.
    static std::mutex mutex;
    static std::vector<std::pair<std::string, UniqueHandle>> handed;
    static bool read = false;
    try {
        std::lock_guard lock(mutex);
        if (!std::exchange(read, true)) {
            char** names = nullptr;
            const int n = ::sd_listen_fds_with_names(1, &names);
            for (int i = 0; i < n; ++i) {
                handed.emplace_back(names != nullptr && names[i] != nullptr ? names[i] : "",
                                    UniqueHandle(SD_LISTEN_FDS_START + i));
            }
            if (names != nullptr) {
                for (int i = 0; i < n; ++i) std::free(names[i]);
                std::free(names);
            }
        }
        for (auto& [stored, fd] : handed)
            if (stored == name && fd) return std::move(fd);
    } catch (...) {
    }
    return {};
}

const std::string_view how_to_run_the_service =
    "The helper runs only under a service manager: install and start its systemd unit (systemctl enable --now "
    "mirondel-helper), or for development run it under scripts/devsm.py (python3 scripts/devsm.py "
    "<path of mirondel-helper>).";

void write_error_line(std::string_view line) { write_diagnostic(Diagnostic::dispatcher_failed, line); }

}  // namespace helper::platform
