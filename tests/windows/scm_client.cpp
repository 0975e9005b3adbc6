// Test client of the service control manager: shows the exact status fields
// and control answers that `sc.exe` under Wine does not print, and does the
// few things the suite must do from inside Windows (Linux processes are
// outside Wine's process table and ignore its share modes).
//
//   scm-client query   NAME
//   scm-client control NAME CODE
//   scm-client start   NAME [TIMEOUT_MS]
//   scm-client watch   NAME STATE [TIMEOUT_MS]
//   scm-client process PID [WAIT_MS]
//   scm-client kill    PID
//   scm-client hold    PATH MS
//   scm-client lock    PATH MS
//   scm-client probe   PATH
//   scm-client read    PATH
//   scm-client pipe    NAME
//   scm-client cores   EXE_NAME
//   scm-client suspend PATH MS
//   scm-client sddl    PATH
//   scm-client mkdir   PATH SDDL
//
// Every status is one line "status type=.. state=.. accepted=.. win32_exit=..
// specific_exit=.. checkpoint=.. wait_hint=.. pid=..". `control` prints
// "result=N" (0, or the error ControlService failed with). `start` prints
// "result=N" for StartServiceW, then every distinct status seen until the
// service is RUNNING or STOPPED; `watch` does the same until STATE.
// `process` waits up to WAIT_MS for the process to end and prints "process
// running", "process exited code=N" or "process error=N" (with WAIT_MS given,
// "watching" comes first, once the process is held); `kill` terminates
// it with exit code 9. `hold` opens PATH for writing (sharing read, write and
// delete), prints "held" and keeps it open for MS milliseconds. `lock` opens
// PATH for reading, locks all of it exclusively (LockFileEx), prints "locked"
// and keeps the lock for MS milliseconds. `probe` opens PATH once for writing
// and once for deleting, closing each at once, and prints "write=R delete=R"
// with R "open" or the error code. `read` reads PATH's first byte and prints
// "read" or "error=N". `pipe`
// makes the named pipe NAME (any client may connect), prints "listening",
// and once a line arrives on its standard input prints "client connected" or
// "no client". `cores` prints "core PID suspended" or "core PID running" for
// every process whose executable is named EXE_NAME: suspended when each of its
// threads has a suspend count above zero (read by suspending it once more and
// resuming it at once). `suspend` creates PATH suspended, prints "created
// PID", keeps it so for MS milliseconds, then ends it. `sddl` prints "sddl "
// and the owner and DACL of PATH (a file or folder) in SDDL, read from an open
// handle. `mkdir` makes the folder PATH with the descriptor SDDL and prints
// "made".
// Exit status 0, or 2 on a usage error or a failed open or query.
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <utility>

namespace {

struct ScHandle {
    SC_HANDLE h = nullptr;
    ~ScHandle() {
        if (h != nullptr) ::CloseServiceHandle(h);
    }
};

std::string status_line(const SERVICE_STATUS& s, DWORD pid) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "status type=%lu state=%lu accepted=%lu win32_exit=%lu specific_exit=%lu checkpoint=%lu "
                  "wait_hint=%lu pid=%lu",
                  s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                  s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, pid);
    return buf;
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& out) {
    DWORD needed = 0;
    return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&out), sizeof out,
                                  &needed) != 0;
}

SERVICE_STATUS plain(const SERVICE_STATUS_PROCESS& p) {
    return {p.dwServiceType, p.dwCurrentState, p.dwControlsAccepted, p.dwWin32ExitCode, p.dwServiceSpecificExitCode,
            p.dwCheckPoint,  p.dwWaitHint};
}

int fail(const char* what) {
    std::printf("error %s=%lu\n", what, ::GetLastError());
    return 2;
}

// Polls as fast as it can so that short-lived states are seen too; prints
// each status that differs from the one before.
int watch(SC_HANDLE service, bool (*done)(DWORD state, DWORD target), DWORD target, DWORD timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string last;
    for (;;) {
        SERVICE_STATUS_PROCESS s{};
        if (!query(service, s)) return fail("QueryServiceStatusEx");
        std::string line = status_line(plain(s), s.dwProcessId);
        if (line != last) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            last = std::move(line);
        }
        if (done(s.dwCurrentState, target)) return 0;
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("timeout\n");
            return 0;
        }
        ::Sleep(0);
    }
}

struct Snapshot {
    HANDLE h;
    explicit Snapshot(DWORD what) : h(::CreateToolhelp32Snapshot(what, 0)) {}
    ~Snapshot() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

// Every thread of `pid` is suspended; false for a process without threads.
bool all_threads_suspended(DWORD pid) {
    Snapshot threads(TH32CS_SNAPTHREAD);
    if (threads.h == INVALID_HANDLE_VALUE) return false;
    THREADENTRY32 t{};
    t.dwSize = sizeof t;
    bool any = false;
    for (BOOL more = ::Thread32First(threads.h, &t); more; more = ::Thread32Next(threads.h, &t)) {
        if (t.th32OwnerProcessID != pid) continue;
        const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, t.th32ThreadID);
        if (thread == nullptr) continue;
        const DWORD before = ::SuspendThread(thread);
        if (before != static_cast<DWORD>(-1)) ::ResumeThread(thread);
        ::CloseHandle(thread);
        if (before == 0) return false;
        any = any || before != static_cast<DWORD>(-1);
    }
    return any;
}

int cores(const wchar_t* exe_name) {
    Snapshot processes(TH32CS_SNAPPROCESS);
    if (processes.h == INVALID_HANDLE_VALUE) return fail("CreateToolhelp32Snapshot");
    PROCESSENTRY32W p{};
    p.dwSize = sizeof p;
    for (BOOL more = ::Process32FirstW(processes.h, &p); more; more = ::Process32NextW(processes.h, &p)) {
        if (::_wcsicmp(p.szExeFile, exe_name) != 0) continue;
        std::printf("core %lu %s\n", p.th32ProcessID, all_threads_suspended(p.th32ProcessID) ? "suspended" : "running");
    }
    return 0;
}

DWORD number(const wchar_t* text) { return static_cast<DWORD>(std::wcstoul(text, nullptr, 0)); }

int process_command(const std::wstring& command, int argc, wchar_t** argv) {
    const DWORD pid = number(argv[2]);
    if (command == L"hold") {
        const HANDLE file =
            ::CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail("CreateFileW");
        std::printf("held\n");
        std::fflush(stdout);
        ::Sleep(argc == 4 ? number(argv[3]) : 10000);
        ::CloseHandle(file);
        return 0;
    }
    if (command == L"lock") {
        const HANDLE file = ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail("CreateFileW");
        OVERLAPPED at{};
        if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
            return fail("LockFileEx");
        std::printf("locked\n");
        std::fflush(stdout);
        ::Sleep(argc == 4 ? number(argv[3]) : 10000);
        ::CloseHandle(file);
        return 0;
    }
    if (command == L"suspend") {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        std::wstring line = L"\"" + std::wstring(argv[2]) + L"\"";
        if (!::CreateProcessW(argv[2], line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                              &startup, &info))
            return fail("CreateProcessW");
        std::printf("created %lu\n", info.dwProcessId);
        std::fflush(stdout);
        ::Sleep(argc == 4 ? number(argv[3]) : 10000);
        ::TerminateProcess(info.hProcess, 9);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        return 0;
    }
    if (command == L"read") {
        const HANDLE file = ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail("CreateFileW");
        char byte = 0;
        DWORD n = 0;
        if (::ReadFile(file, &byte, 1, &n, nullptr)) std::printf("read\n");
        else std::printf("error=%lu\n", ::GetLastError());
        ::CloseHandle(file);
        return 0;
    }
    if (command == L"probe") {
        std::string line;
        for (const auto& [name, access] :
             {std::pair{"write", DWORD{GENERIC_WRITE}}, std::pair{"delete", DWORD{DELETE}}}) {
            const HANDLE file = ::CreateFileW(argv[2], access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            line += line.empty() ? "" : " ";
            line +=
                std::string(name) + "=" + (file == INVALID_HANDLE_VALUE ? std::to_string(::GetLastError()) : "open");
            if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
        }
        std::printf("%s\n", line.c_str());
        return 0;
    }
    if (command == L"sddl") {
        const HANDLE file = ::CreateFileW(argv[2], READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return fail("CreateFileW");
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD got =
            ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd);
        ::CloseHandle(file);
        if (got != ERROR_SUCCESS) {
            ::SetLastError(got);
            return fail("GetSecurityInfo");
        }
        wchar_t* text = nullptr;
        if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
            return fail("ConvertSecurityDescriptorToStringSecurityDescriptorW");
        std::printf("sddl %ls\n", text);
        ::LocalFree(text);
        ::LocalFree(sd);
        return 0;
    }
    if (command == L"mkdir" && argc == 4) {
        SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(argv[3], SDDL_REVISION_1,
                                                                    &attributes.lpSecurityDescriptor, nullptr))
            return fail("ConvertStringSecurityDescriptorToSecurityDescriptorW");
        const BOOL made = ::CreateDirectoryW(argv[2], &attributes);
        ::LocalFree(attributes.lpSecurityDescriptor);
        if (!made) return fail("CreateDirectoryW");
        std::printf("made\n");
        return 0;
    }
    if (command == L"pipe") {
        const HANDLE server =
            ::CreateNamedPipeW(argv[2], PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr);
        if (server == INVALID_HANDLE_VALUE) return fail("CreateNamedPipeW");
        std::printf("listening\n");
        std::fflush(stdout);
        char line[16];
        std::fgets(line, sizeof line, stdin);
        const bool connected = ::ConnectNamedPipe(server, nullptr) || ::GetLastError() != ERROR_PIPE_LISTENING;
        std::printf(connected ? "client connected\n" : "no client\n");
        ::CloseHandle(server);
        return 0;
    }
    const HANDLE process =
        ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) {
        std::printf("process error=%lu\n", ::GetLastError());
        return 0;
    }
    if (command == L"kill") {
        std::printf("result=%lu\n", ::TerminateProcess(process, 9) ? 0ul : ::GetLastError());
        ::CloseHandle(process);
        return 0;
    }
    if (argc == 4) {
        // Held from here on: the exit code stays readable after the process has gone.
        std::printf("watching\n");
        std::fflush(stdout);
    }
    if (::WaitForSingleObject(process, argc == 4 ? number(argv[3]) : 0) == WAIT_TIMEOUT) {
        std::printf("process running\n");
    } else {
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        std::printf("process exited code=%lu\n", code);
    }
    ::CloseHandle(process);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: scm-client COMMAND NAME|PID|PATH [ARG...]\n");
        return 2;
    }
    const std::wstring command = argv[1];
    if (command == L"process" || command == L"kill" || command == L"hold" || command == L"lock" ||
        command == L"probe" || command == L"read" || command == L"pipe" || command == L"suspend" ||
        command == L"sddl" || command == L"mkdir")
        return process_command(command, argc, argv);
    if (command == L"cores") return cores(argv[2]);

    ScHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (manager.h == nullptr) return fail("OpenSCManagerW");
    ScHandle service{::OpenServiceW(manager.h, argv[2],
                                    SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                        SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL)};
    if (service.h == nullptr) return fail("OpenServiceW");

    if (command == L"query" && argc == 3) {
        SERVICE_STATUS_PROCESS s{};
        if (!query(service.h, s)) return fail("QueryServiceStatusEx");
        std::printf("%s\n", status_line(plain(s), s.dwProcessId).c_str());
        return 0;
    }
    if (command == L"control" && argc == 4) {
        SERVICE_STATUS s{};
        const BOOL ok = ::ControlService(service.h, number(argv[3]), &s);
        std::printf("result=%lu\n", ok ? 0ul : ::GetLastError());
        return 0;
    }
    if (command == L"start" && (argc == 3 || argc == 4)) {
        const BOOL ok = ::StartServiceW(service.h, 0, nullptr);
        std::printf("result=%lu\n", ok ? 0ul : ::GetLastError());
        std::fflush(stdout);
        if (!ok) return 0;
        const auto settled = [](DWORD state, DWORD) { return state == SERVICE_RUNNING || state == SERVICE_STOPPED; };
        return watch(service.h, settled, 0, argc == 4 ? number(argv[3]) : 20000);
    }
    if (command == L"watch" && (argc == 4 || argc == 5)) {
        const auto reached = [](DWORD state, DWORD target) { return state == target; };
        return watch(service.h, reached, number(argv[3]), argc == 5 ? number(argv[4]) : 20000);
    }
    std::fprintf(stderr, "usage: scm-client COMMAND NAME|PID|PATH [ARG...]\n");
    return 2;
}
