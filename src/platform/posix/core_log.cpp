#include "platform/core_log.hpp"

#include <cerrno>
#include <chrono>
#include <string>

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace helper::platform {
namespace {

constexpr const char* journal_socket = "/run/systemd/journal/socket";
// A journal that starts after the helper (or comes back) is found within this
// of the next line, without a look for every line while there is none.
constexpr std::chrono::seconds journal_recheck{3};

bool journal_present() { return ::access(journal_socket, F_OK) == 0; }

int priority_of(Severity severity) {
    switch (severity) {
    case Severity::error: return 3;
    case Severity::warning: return 4;
    case Severity::information: return 6;
    }
    return 6;
}

// Only the sink's thread calls it: no lock.
class Journal final : public CoreLog {
public:
    explicit Journal(bool present) : present_(present), checked_(std::chrono::steady_clock::now()) {}
    // The journal stamps each entry itself; its kinds are its priorities.
    void line(std::string_view text, std::int64_t, std::uint32_t pid, std::uint64_t run) override {
        send(6, text, pid, run);
    }
    void event(CoreEvent, Severity severity, std::string_view text, std::int64_t, std::uint32_t pid,
               std::uint64_t run) override {
        send(priority_of(severity), text, pid, run);
    }

private:
    void send(int priority, std::string_view text, std::uint32_t pid, std::uint64_t run) {
        if (!present_) {
            const auto now = std::chrono::steady_clock::now();
            if (now - checked_ < journal_recheck) return;
            checked_ = now;
            present_ = journal_present();
            if (!present_) return;
        }
        // A journal gone away: looked for again, as at the start.
        if (send_entry(priority, text, pid, run) == -ENOENT) {
            present_ = false;
            checked_ = std::chrono::steady_clock::now();
        }
    }

    static int send_entry(int priority, std::string_view text, std::uint32_t pid, std::uint64_t run) {
        // Each field as its own vector: the text is sent as the core wrote it,
        // with no formatting pass that a '%' in it could steer.
        std::string message = "MESSAGE=";
        message.append(text);
        const std::string prio = "PRIORITY=" + std::to_string(priority);
        const std::string core_pid = "CORE_PID=" + std::to_string(pid);
        const std::string core_run = "CORE_RUN=" + std::to_string(run);
        static constexpr std::string_view identifier = "SYSLOG_IDENTIFIER=mirondel-core";
        auto vec = [](std::string_view s) { return iovec{const_cast<char*>(s.data()), s.size()}; };
        const iovec fields[] = {vec(message), vec(prio), vec(identifier), vec(core_pid), vec(core_run)};
        // Any other failure is the journal's to report, not the core's.
        return sd_journal_sendv(fields, static_cast<int>(std::size(fields)));
    }

    bool present_;
    std::chrono::steady_clock::time_point checked_;
};

}  // namespace

std::unique_ptr<CoreLog> open_core_log() { return std::make_unique<Journal>(journal_present()); }

}  // namespace helper::platform
