#include "platform/process.hpp"

#include "platform/child_environment.hpp"
#include "platform/command_line.hpp"
#include "platform/pipe.hpp"
#include "platform/sha256.hpp"
#include "platform/win32/core_record.hpp"
#include "platform/win32/file_security.hpp"
#include "platform/win32/launch_hold.hpp"
#include "platform/win32/wide.hpp"

#include <tlhelp32.h>
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace helper::platform {
namespace {

// An inheritable copy of one of the helper's standard handles, or nothing when
// the helper has none (as under the service manager).
UniqueHandle inheritable_copy(DWORD which) {
    const HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return {};
    return UniqueHandle(copy);
}

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        ::DeleteProcThreadAttributeList(list);
        ::HeapFree(::GetProcessHeap(), 0, list);
    }
};
using AttributeList = std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// The handles the child may inherit, and no other.
boost::system::result<AttributeList, OsError> inherit_only(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
    if (raw == nullptr) return os_error(ERROR_NOT_ENOUGH_MEMORY);
    if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
        const OsError error = last_os_error();
        ::HeapFree(::GetProcessHeap(), 0, raw);
        return error;
    }
    AttributeList list(raw);
    if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr))
        return last_os_error();
    return list;
}

std::vector<std::wstring> current_environment() {
    std::vector<std::wstring> env;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return env;
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) env.emplace_back(p);
    ::FreeEnvironmentStringsW(block);
    return env;
}

bool has_nul(const std::wstring& s) { return s.find(L'\0') != std::wstring::npos; }

// The image a suspended process maps is the verified file: the file found
// under the image's name now has the verified file's volume and file id.
// Nobody can move another file there meanwhile: the verified file is held
// open, and its folders are protected.
boost::system::result<void, OsError> confirm_image(HANDLE process, HANDLE verified) {
    std::wstring name(32768, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!::QueryFullProcessImageNameW(process, 0, name.data(), &size)) return last_os_error();
    name.resize(size);
    const UniqueHandle image(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!image) return last_os_error();
    // The volume "has been externally altered": another file was run.
    if (!win32::same_file(image.get(), verified)) return os_error(ERROR_FILE_INVALID);
    return {};
}

// A job of its own for the suspended core, before any of it runs, so that
// whatever it starts is in the job too. Not ended when the helper closes it:
// the core outlives the helper. The core holds a handle to it as well, which
// keeps the job (and a way to it through the core) while the core lives.
// `in_core` receives the value of the core's handle, by which a later helper
// duplicates the job back from the core.
boost::system::result<UniqueHandle, OsError> contain(HANDLE process, HANDLE& in_core) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return last_os_error();
    if (!::AssignProcessToJobObject(job.get(), process)) return last_os_error();
    if (!::DuplicateHandle(::GetCurrentProcess(), job.get(), process, &in_core, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return last_os_error();
    return job;
}

std::uint64_t creation_time(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::uint64_t system_time() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

// The volume and file id, the long id where the file system has one.
std::optional<FILE_ID_INFO> file_identity(HANDLE file) {
    FILE_ID_INFO id{};
    if (::GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) return id;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
    id = {};
    id.VolumeSerialNumber = info.dwVolumeSerialNumber;
    const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    std::memcpy(id.FileId.Identifier, &index, sizeof index);
    return id;
}

bool same_identity(const FILE_ID_INFO& a, const FILE_ID_INFO& b) {
    return a.VolumeSerialNumber == b.VolumeSerialNumber &&
           std::memcmp(a.FileId.Identifier, b.FileId.Identifier, sizeof a.FileId.Identifier) == 0;
}

std::optional<FILE_ID_INFO> image_identity(HANDLE process) {
    std::wstring name(32768, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!::QueryFullProcessImageNameW(process, 0, name.data(), &size)) return std::nullopt;
    name.resize(size);
    const UniqueHandle image(::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!image) return std::nullopt;
    return file_identity(image.get());
}

struct Snapshot {
    explicit Snapshot(DWORD what) : handle(::CreateToolhelp32Snapshot(what, 0)) {}
    ~Snapshot() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    HANDLE handle;
};

// One thread, never resumed: its suspend count is above zero (read by
// suspending it once more and resuming it at once). Each thread is checked
// through its own handle to be the process's.
bool one_suspended_thread(HANDLE process) {
    const DWORD pid = ::GetProcessId(process);
    const Snapshot threads(TH32CS_SNAPTHREAD);
    if (threads.handle == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int suspended = 0;
    for (BOOL more = ::Thread32First(threads.handle, &entry); more; more = ::Thread32Next(threads.handle, &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        const UniqueHandle thread(
            ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
        if (!thread || ::GetProcessIdOfThread(thread.get()) != pid) return false;
        const DWORD before = ::SuspendThread(thread.get());
        if (before == static_cast<DWORD>(-1)) return false;
        ::ResumeThread(thread.get());
        if (before == 0) return false;
        ++suspended;
    }
    return suspended == 1;
}

// A process that the launch recorded in `launch` created and left as it was
// created, every check on the process's handle: its parent is that helper
// (whose number, held, names no other process), it was created after the
// launch began, it runs the verified file, and its one thread never ran.
bool left_by_launch(HANDLE process, const win32::LaunchValues& launch) {
    PROCESS_BASIC_INFORMATION basic{};
    if (!NT_SUCCESS(::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr)) ||
        basic.InheritedFromUniqueProcessId != launch.helper)
        return false;
    const std::uint64_t created = creation_time(process);
    if (created <= launch.helper_created || created < launch.since) return false;
    if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return false;
    const auto image = image_identity(process);
    return image && same_identity(*image, launch.file) && one_suspended_thread(process);
}

// A helper that ended between the creation of its core and the record of
// the core's id leaves a suspended core that no record names. The core holds
// a handle to its helper from its creation until it is resumed, so while such
// a core lives, the helper's number names that helper and no later process:
// every process with that parent created after the helper is the helper's.
void end_unrecorded_core(const win32::LaunchValues& launch) {
    const UniqueHandle helper(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, launch.helper));
    // Gone for good (no core of it holds it), another process now, or still
    // running and perhaps still launching: nothing of it to end here.
    if (!helper || creation_time(helper.get()) != launch.helper_created ||
        ::WaitForSingleObject(helper.get(), 0) != WAIT_OBJECT_0)
        return;
    const Snapshot processes(TH32CS_SNAPPROCESS);
    if (processes.handle == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(processes.handle, &entry); more;
         more = ::Process32NextW(processes.handle, &entry)) {
        if (entry.th32ParentProcessID != launch.helper) continue;
        const UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                                 FALSE, entry.th32ProcessID));
        if (!process || !left_by_launch(process.get(), launch)) continue;
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
    }
}

// The SHA-256 of the file the process runs, as 64 lowercase hex characters;
// empty when it cannot be read. The image of a running process cannot be
// written, so these are the bytes that run.
std::string image_digest(HANDLE process) {
    std::wstring name(32768, L'\0');
    DWORD size = static_cast<DWORD>(name.size());
    if (!::QueryFullProcessImageNameW(process, 0, name.data(), &size)) return {};
    name.resize(size);
    const UniqueHandle image(::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!image) return {};
    Sha256 sha;
    std::vector<std::byte> block(std::size_t{128} * 1024);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(image.get(), block.data(), static_cast<DWORD>(block.size()), &n, nullptr)) return {};
        if (n == 0) break;
        sha.update(std::span<const std::byte>(block.data(), n));
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string digest;
    for (const std::uint8_t b : sha.finish()) {
        digest += hex[b >> 4];
        digest += hex[b & 0x0f];
    }
    return digest;
}

// Held from the creation of a core (suspended) until it is resumed or ended,
// and taken for good by end_process: a helper that ended in between would
// leave the core suspended for ever, holding its file's image.
HANDLE creation_guard() {
    static const HANDLE guard = ::CreateMutexW(nullptr, FALSE, nullptr);
    return guard;
}

// A child that ends in its own start-up, before any of the program has run
// (Wine's loader, when it cannot set up the address space, say), is reported
// as ERROR_INTERNAL_ERROR with no exit code. Nothing of the core ran, so the
// creation is tried again, a few times.
constexpr int creation_attempts = 3;

// How long end_process waits for a creation under way: creating, checking and
// resuming a process take milliseconds, and an exit is not put off for ever.
constexpr DWORD creation_wait_ms = 5000;

class CreationHold {
public:
    CreationHold() : guard_(creation_guard()) {
        if (guard_) ::WaitForSingleObject(guard_, INFINITE);
    }
    ~CreationHold() {
        if (guard_) ::ReleaseMutex(guard_);
    }
    CreationHold(const CreationHold&) = delete;
    CreationHold& operator=(const CreationHold&) = delete;

private:
    HANDLE guard_;
};

}  // namespace

std::uint32_t ChildProcess::id() const noexcept { return ::GetProcessId(process_.get()); }

// The handle names this one process until it is closed, and both calls only
// use it: one thread may wait while another terminates.
void ChildProcess::terminate() noexcept {
    // Every process of the job, the core's children too, with the same code.
    if (job_) ::TerminateJobObject(job_.get(), 1);
    // Fails with ERROR_ACCESS_DENIED for a process that has already ended.
    ::TerminateProcess(process_.get(), 1);
}

void ChildProcess::wait_for_containment() noexcept {}

boost::system::result<std::uint32_t, OsError> ChildProcess::wait() noexcept {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return last_os_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return last_os_error();
    return std::uint32_t{code};
}

boost::system::result<ExitStatus, OsError> ChildProcess::wait_status() noexcept {
    auto code = wait();
    if (!code) return code.error();
    return ExitStatus{*code, std::nullopt};
}

boost::system::result<CreatedProcess, OsError> create_core_process(const CoreFile& program,
                                                                   const LaunchCommand& command) {
    // The verified file itself, by the final path of the held handle: the
    // request's name may go through a link that someone re-points meanwhile.
    const std::wstring application = win32::final_path(program.handle());
    if (application.empty() || !win32::is_drive_path(application)) return os_error(ERROR_FILE_INVALID);
    // The core sees its name as the request spelled it.
    const auto spelled = win32::widen(program.path());
    if (!spelled) return spelled.error();
    std::vector<std::wstring> arguments;
    for (const auto& a : command.arguments) {
        auto wide = win32::widen(a);
        if (!wide) return wide.error();
        // A NUL would silently cut the command line short.
        if (has_nul(*wide)) return os_error(ERROR_INVALID_PARAMETER);
        arguments.push_back(std::move(*wide));
    }
    std::wstring line = windows_command_line<wchar_t>(*spelled, arguments);

    // Without SAFE_PATHS to set, the child inherits the environment as it is.
    std::wstring block;
    if (command.safe_paths) {
        auto value = win32::widen(*command.safe_paths);
        if (!value) return value.error();
        if (has_nul(*value)) return os_error(ERROR_INVALID_PARAMETER);
        for (const auto& entry :
             child_environment<wchar_t>(current_environment(), L"SAFE_PATHS", *value, {}, NameCase::ignored)) {
            block += entry;
            block += L'\0';
        }
        if (block.empty()) block += L'\0';
        block += L'\0';
    }

    auto pipe = create_pipe();
    if (!pipe) return pipe.error();
    const UniqueHandle input = inheritable_copy(STD_INPUT_HANDLE);
    const UniqueHandle output = inheritable_copy(STD_OUTPUT_HANDLE);
    // The core holds its helper from its creation until its resumption: a
    // helper that ends in between keeps its number, by which the next one
    // knows the core for its own (end_unrecorded_core).
    HANDLE self = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self,
                           PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0))
        return last_os_error();
    const UniqueHandle self_copy(self);
    const auto file = file_identity(program.handle());
    if (!file) return last_os_error();
    std::vector<HANDLE> inherited{pipe->write.get(), self_copy.get()};
    if (input) inherited.push_back(input.get());
    if (output) inherited.push_back(output.get());
    auto attributes = inherit_only(inherited);
    if (!attributes) return attributes.error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = pipe->write.get();
    startup.lpAttributeList = attributes->get();

    PROCESS_INFORMATION info{};
    const CreationHold hold;
    // Before the creation: once the core exists, a helper may end before it
    // learns the core's id.
    win32::record_launch({::GetCurrentProcessId(), creation_time(::GetCurrentProcess()), system_time(), *file});
    for (int attempt = 1;; ++attempt) {
        std::wstring mutable_line = line;  // CreateProcessW may write into it
        if (::CreateProcessW(application.c_str(), mutable_line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                             command.safe_paths ? block.data() : nullptr, nullptr, &startup.StartupInfo, &info))
            break;
        const DWORD error = ::GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == creation_attempts) {
            win32::clear_core_record();
            return os_error(error);
        }
    }
    // The child's ends (the pipe's write end, the copies of the standard
    // handles) close here, when they go out of scope.
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    win32::hold_launch(win32::LaunchPoint::created);
    // A helper that ends before the resumption leaves the core suspended: the
    // next one ends a core it finds recorded so.
    win32::CoreRecordValues record;
    record.phase = win32::CoreRecordValues::Phase::launching;
    record.pid = info.dwProcessId;
    record.created = creation_time(process.get());
    win32::record_core(record);
    HANDLE in_core = nullptr;
    auto job = contain(process.get(), in_core);
    ChildProcess child(std::move(process), std::move(thread), job ? std::move(*job) : UniqueHandle{});
    auto confirmed =
        job ? confirm_image(info.hProcess, program.handle()) : boost::system::result<void, OsError>(job.error());
    // The core's copy of the helper handle has the same value as the helper's.
    // Moved here rather than closed there: Wine fails a close with no target
    // process (invalid handle).
    HANDLE moved = nullptr;
    if (confirmed && !::DuplicateHandle(info.hProcess, self_copy.get(), ::GetCurrentProcess(), &moved, 0, FALSE,
                                        DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS))
        confirmed = last_os_error();
    const UniqueHandle moved_copy(moved);
    if (confirmed) win32::hold_launch(win32::LaunchPoint::before_resume);
    if (confirmed && ::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) confirmed = last_os_error();
    if (!confirmed) {
        child.terminate();
        child.wait();
        win32::clear_core_record();
        return confirmed.error();
    }
    record.phase = win32::CoreRecordValues::Phase::running;
    record.job = reinterpret_cast<std::uintptr_t>(in_core);
    win32::record_core(record);
    return CreatedProcess{std::move(child), std::move(pipe->read)};
}

std::optional<ChildProcess> adopt_running_core(std::string_view service, std::string_view expected_digest) noexcept {
    try {
        const auto name = win32::widen(service);
        if (!name || name->empty()) return std::nullopt;
        win32::use_core_record_of(*name);
        const auto record = win32::read_core_record();
        if (!record) return std::nullopt;
        if (record->phase == win32::CoreRecordValues::Phase::creating) {
            end_unrecorded_core(record->launch);
            win32::clear_core_record();
            return std::nullopt;
        }
        UniqueHandle process(::OpenProcess(
            PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_DUP_HANDLE, FALSE, record->pid));
        // A number reused since has another creation time.
        const bool same = process && creation_time(process.get()) == record->created &&
                          ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
        if (same && record->phase == win32::CoreRecordValues::Phase::launching) {
            // Created and never resumed: none of it ran, and it holds its file.
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), INFINITE);
        }
        if (!same || record->phase == win32::CoreRecordValues::Phase::launching ||
            image_digest(process.get()) != expected_digest) {
            win32::clear_core_record();
            return std::nullopt;
        }
        // The job back through the core's own handle; a value that names
        // something else there (the core closed it) is no job of the core's.
        HANDLE job = nullptr;
        ::DuplicateHandle(process.get(), reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(record->job)),
                          ::GetCurrentProcess(), &job, 0, FALSE, DUPLICATE_SAME_ACCESS);
        UniqueHandle held(job);
        BOOL in_job = FALSE;
        if (held && (!::IsProcessInJob(process.get(), held.get(), &in_job) || !in_job)) held.reset();
        return ChildProcess(std::move(process), UniqueHandle{}, std::move(held));
    } catch (...) {
        return std::nullopt;
    }
}

void stop_creating_processes() noexcept {
    // Never released: the process is about to end.
    if (const HANDLE guard = creation_guard()) ::WaitForSingleObject(guard, creation_wait_ms);
}

std::uint32_t own_process_id() noexcept { return ::GetCurrentProcessId(); }

void end_process(std::uint32_t code) noexcept {
    stop_creating_processes();
    ::ExitProcess(code);
}

}  // namespace helper::platform
