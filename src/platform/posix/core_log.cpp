#include "platform/core_log.hpp"

#include <string>

#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace helper::platform {
namespace {

constexpr const char* journal_socket = "/run/systemd/journal/socket";

int priority_of(Severity severity) {
    switch (severity) {
    case Severity::error: return 3;
    case Severity::warning: return 4;
    case Severity::information: return 6;
    }
    return 6;
}

class Journal final : public CoreLog {
public:
    // The journal stamps each entry itself; its kinds are its priorities.
    void line(std::string_view text, std::int64_t, std::uint32_t pid, std::uint64_t run) override {
        send(6, text, pid, run);
    }
    void event(CoreEvent, Severity severity, std::string_view text, std::int64_t, std::uint32_t pid,
               std::uint64_t run) override {
        send(priority_of(severity), text, pid, run);
    }

private:
    static void send(int priority, std::string_view text, std::uint32_t pid, std::uint64_t run) {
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
        // A failure is the journal's to report, not the core's: ignored.
        (void)sd_journal_sendv(fields, static_cast<int>(std::size(fields)));
    }
};

}  // namespace

std::unique_ptr<CoreLog> open_core_log() {
    if (::access(journal_socket, F_OK) != 0) return nullptr;
    return std::make_unique<Journal>();
}

}  // namespace helper::platform
