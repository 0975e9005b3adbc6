#include "platform/core_log.hpp"

#include "platform/client_report.hpp"
#include "platform/core_log_file.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_handle.hpp"
#include "platform/win32/event_log.hpp"
#include "platform/win32/file_security.hpp"
#include "platform/win32/wide.hpp"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "event_messages.h"

namespace helper::platform {
namespace {

namespace w32 = win32;

// The event ids, severity bits included; Event Viewer shows the low 16, the kind's value.
constexpr DWORD event_id(CoreEvent kind) {
    switch (kind) {
    case CoreEvent::started: return HELPER_EVENT_CORE_STARTED;
    case CoreEvent::restarted: return HELPER_EVENT_CORE_RESTARTED;
    case CoreEvent::taken_over: return HELPER_EVENT_CORE_TAKEN_OVER;
    case CoreEvent::ended: return HELPER_EVENT_CORE_ENDED;
    case CoreEvent::restarting: return HELPER_EVENT_CORE_RESTARTING;
    case CoreEvent::not_restarted: return HELPER_EVENT_CORE_NOT_RESTARTED;
    case CoreEvent::lines_dropped: return HELPER_EVENT_CORE_LINES_DROPPED;
    }
    return 0;
}

static_assert((event_id(CoreEvent::started) & 0xFFFF) == static_cast<DWORD>(CoreEvent::started));
static_assert((event_id(CoreEvent::restarted) & 0xFFFF) == static_cast<DWORD>(CoreEvent::restarted));
static_assert((event_id(CoreEvent::taken_over) & 0xFFFF) == static_cast<DWORD>(CoreEvent::taken_over));
static_assert((event_id(CoreEvent::ended) & 0xFFFF) == static_cast<DWORD>(CoreEvent::ended));
static_assert((event_id(CoreEvent::restarting) & 0xFFFF) == static_cast<DWORD>(CoreEvent::restarting));
static_assert((event_id(CoreEvent::not_restarted) & 0xFFFF) == static_cast<DWORD>(CoreEvent::not_restarted));
static_assert((event_id(CoreEvent::lines_dropped) & 0xFFFF) == static_cast<DWORD>(CoreEvent::lines_dropped));
static_assert((HELPER_EVENT_CORE_LOG_REFUSED & 0xFFFF) == 17);

// Protected, so nothing of %ProgramData%'s own entries (Users may create
// there) is inherited; what is made inside inherits these two alone.
constexpr wchar_t private_sddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalFreeDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};

class PrivateAttributes {
public:
    PrivateAttributes() {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(private_sddl, SDDL_REVISION_1, &sd, nullptr))
            sd_.reset(sd);
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = sd_.get();
        attributes_.bInheritHandle = FALSE;
    }
    // Null when the descriptor could not be made: then nothing is created.
    SECURITY_ATTRIBUTES* get() { return sd_ ? &attributes_ : nullptr; }

private:
    std::unique_ptr<void, LocalFreeDeleter> sd_;
    SECURITY_ATTRIBUTES attributes_{};
};

std::string os_text(DWORD code) { return os_error(code).text(); }

// Why what `handle` is open on is not the helper's own; empty when it is.
// Read from the handle, so a name swapped after the open changes nothing.
std::string refusal_of(HANDLE handle, bool folder) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return "its attributes cannot be read: " + last_os_error().text();
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "it is a link or junction";
    if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder)
        return folder ? "it is not a folder" : "it is a folder";
    if (!folder && info.nNumberOfLinks > 1) return "it has other names (hard links)";
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD got = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &raw);
    if (got != ERROR_SUCCESS) return "its security cannot be read: " + os_text(got);
    const std::unique_ptr<void, LocalFreeDeleter> sd(raw);
    switch (w32::privacy_fault(raw, w32::current_user_sid())) {
    case w32::Privacy::kept: return {};
    case w32::Privacy::owner: return "it is owned by an account other than SYSTEM or Administrators";
    case w32::Privacy::granted: return "its permissions grant access to accounts other than SYSTEM and Administrators";
    }
    return "its permissions cannot be read";
}

struct Opened {
    UniqueHandle handle;
    std::string refusal;  // empty when opened and the helper's own
};

// The folder made with the private descriptor, or found; held open without
// FILE_SHARE_DELETE so that it cannot be renamed away while it is used.
Opened open_folder(const std::wstring& path, PrivateAttributes& attributes) {
    if (attributes.get() == nullptr) return {{}, "its permissions cannot be made: " + last_os_error().text()};
    if (!::CreateDirectoryW(path.c_str(), attributes.get()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return {{}, "it cannot be made: " + last_os_error().text()};
    UniqueHandle folder(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder) return {{}, "it cannot be opened: " + last_os_error().text()};
    std::string why = refusal_of(folder.get(), true);
    return {std::move(folder), std::move(why)};
}

Opened open_file(const std::wstring& path, DWORD disposition, PrivateAttributes& attributes) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, attributes.get(), disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return {{}, "it cannot be opened: " + last_os_error().text()};
    std::string why = refusal_of(file.get(), false);
    if (!why.empty()) file.reset();
    return {std::move(file), std::move(why)};
}

// The folders and the current file; every open is checked on its handle.
class Files final : public LogRotation::Files {
public:
    explicit Files(std::wstring folder) : folder_(std::move(folder)) {}

    // The first refusal, for the one report; empty when all is well.
    std::string open(std::uint64_t* size) {
        const std::wstring top = folder_.substr(0, folder_.find_last_of(L'\\'));
        Opened parent = open_folder(top, attributes_);
        if (!parent.refusal.empty()) return w32::narrow(top) + ": " + parent.refusal;
        Opened logs = open_folder(folder_, attributes_);
        if (!logs.refusal.empty()) return w32::narrow(folder_) + ": " + logs.refusal;
        parent_ = std::move(parent.handle);
        logs_ = std::move(logs.handle);
        Opened file = open_file(name(0), OPEN_ALWAYS, attributes_);
        if (!file.refusal.empty()) return w32::narrow(name(0)) + ": " + file.refusal;
        LARGE_INTEGER end{};
        if (!::SetFilePointerEx(file.handle.get(), {}, &end, FILE_END))
            return w32::narrow(name(0)) + ": " + last_os_error().text();
        *size = static_cast<std::uint64_t>(end.QuadPart);
        file_ = std::move(file.handle);
        return {};
    }

    bool shift(unsigned from, unsigned to) override {
        return ::MoveFileExW(name(from).c_str(), name(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    }
    bool start_new() override {
        file_.reset();
        Opened file = open_file(name(0), CREATE_ALWAYS, attributes_);
        if (!file.refusal.empty()) {
            if (refusal_.empty()) refusal_ = w32::narrow(name(0)) + ": " + file.refusal;
            return false;
        }
        file_ = std::move(file.handle);
        return true;
    }
    bool write(std::string_view data) override {
        DWORD done = 0;
        return file_ && ::WriteFile(file_.get(), data.data(), static_cast<DWORD>(data.size()), &done, nullptr) &&
               done == data.size();
    }
    // A refusal met since the last call, once.
    std::string take_refusal() { return std::exchange(refusal_, {}); }

private:
    std::wstring name(unsigned index) const {
        // ASCII names: the plain widening is exact.
        const std::string base = rotated_name("core.log", index);
        return folder_ + L'\\' + std::wstring(base.begin(), base.end());
    }

    std::wstring folder_;
    PrivateAttributes attributes_;
    UniqueHandle parent_;
    UniqueHandle logs_;
    UniqueHandle file_;
    std::string refusal_;
};

// %ProgramData%\mirondel\logs; empty when the system names no such folder.
std::wstring logs_folder() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring path(buffer, n);
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return path + L"\\mirondel\\logs";
}

class EventsAndFile final : public CoreLog {
public:
    EventsAndFile() {
        const std::wstring folder = logs_folder();
        if (folder.empty()) {
            refused("the ProgramData variable names no folder");
            return;
        }
        auto files = std::make_unique<Files>(folder);
        std::uint64_t size = 0;
        if (std::string why = files->open(&size); !why.empty()) {
            refused(why);
            return;
        }
        files_ = std::move(files);
        rotation_.emplace(core_log_file_bytes, core_log_older_files, size, true);
    }

    void line(std::string_view text, std::int64_t unix_ms, std::uint32_t pid, std::uint64_t run) override {
        write(core_log_line(unix_ms, run, pid, text));
    }

    void event(CoreEvent kind, Severity severity, std::string_view text, std::int64_t unix_ms, std::uint32_t pid,
               std::uint64_t run) override {
        write(core_log_line(unix_ms, run, pid, text, true));
        // A client may start and stop cores at will: their events are
        // bounded like its other reports, so the Application log keeps the
        // administrator's other events. The file, bounded in size, has them all.
        ReportLimiter* limiter = kind == CoreEvent::started ? &started_ : kind == CoreEvent::ended ? &ended_ : nullptr;
        const ReportLimiter::Verdict verdict = limiter != nullptr ? limiter->admit() : ReportLimiter::Verdict{true, 0};
        if (verdict.report) w32::report_event(event_id(kind), severity, text, verdict.left_out);
    }

private:
    void write(const std::string& line) {
        if (!files_) return;  // refused: the lines stay in the ring alone
        rotation_->append(line, *files_);
        if (std::string why = files_->take_refusal(); !why.empty()) refused(why);
    }

    // Once for the life of the process: a refusal does not go away by itself.
    void refused(std::string_view why) {
        if (std::exchange(told_, true)) return;
        w32::report_event(HELPER_EVENT_CORE_LOG_REFUSED, Severity::warning,
                          "helper: core log file refused: " + std::string(why));
    }

    std::unique_ptr<Files> files_;
    std::optional<LogRotation> rotation_;
    ReportLimiter started_;
    ReportLimiter ended_;
    bool told_ = false;
};

}  // namespace

std::unique_ptr<CoreLog> open_core_log() { return std::make_unique<EventsAndFile>(); }

}  // namespace helper::platform
