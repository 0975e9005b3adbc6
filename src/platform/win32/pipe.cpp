#include "platform/pipe.hpp"

#include "platform/random.hpp"
#include "platform/win32/file_security.hpp"

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <cwchar>
#include <memory>

namespace helper::platform {
namespace {

struct Completion {
    DWORD error = 0;
    DWORD count = 0;
    bool done = false;
};

// ReadFileEx leaves hEvent to the caller: it carries the Completion.
void CALLBACK on_read_done(DWORD error, DWORD count, OVERLAPPED* overlapped) {
    auto* completion = static_cast<Completion*>(overlapped->hEvent);
    completion->error = error;
    completion->count = count;
    completion->done = true;
}

bool is_end(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

struct LocalFreeDeleter {
    void operator()(void* p) const { ::LocalFree(p); }
};

// Only SYSTEM and the helper's own account may open the pipe: anyone can list
// pipe names, and a stranger who opened the one instance first would take the
// core's standard error, or at least make the launch fail.
boost::system::result<std::unique_ptr<void, LocalFreeDeleter>, OsError> pipe_security() {
    wchar_t* own = nullptr;
    const PSID user = win32::current_user_sid();
    if (user == nullptr || !::ConvertSidToStringSidW(user, &own)) return os_error(ERROR_NO_SUCH_USER);
    const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;" + std::wstring(own) + L")";
    ::LocalFree(own);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return last_os_error();
    return std::unique_ptr<void, LocalFreeDeleter>(sd);
}

// Names tried before a launch fails: a clash needs someone who guessed a
// 64-bit random name, so a second clash in a row is an attack or a fault.
constexpr int pipe_name_attempts = 4;

}  // namespace

// A named pipe pair, because anonymous pipes do not complete ReadFileEx with a
// broken pipe under every implementation. The name is unguessable and the
// instance unique; should the name exist or the instance be taken all the
// same, a new name is drawn.
boost::system::result<Pipe, OsError> create_pipe() {
    static std::atomic<unsigned long> counter{0};
    auto security = pipe_security();
    if (!security) return security.error();
    SECURITY_ATTRIBUTES own_only{sizeof(SECURITY_ATTRIBUTES), security->get(), FALSE};
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    OsError error = os_error(ERROR_PIPE_BUSY);
    for (int attempt = 0; attempt < pipe_name_attempts; ++attempt) {
        const auto nonce = random_64_bits();
        if (!nonce) return nonce.error();
        wchar_t name[128];
        std::swprintf(name, std::size(name), L"\\\\.\\pipe\\mirondel-helper-stderr-%lu-%lu-%016llx",
                      ::GetCurrentProcessId(), ++counter, static_cast<unsigned long long>(*nonce));
        Pipe p;
        p.read = UniqueHandle(
            ::CreateNamedPipeW(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                               64 * 1024, 0, &own_only));
        if (!p.read) {
            // The name exists already (someone else's pipe): draw another.
            error = last_os_error();
            if (error.code == ERROR_ACCESS_DENIED || error.code == ERROR_PIPE_BUSY) continue;
            return error;
        }
        p.write = UniqueHandle(
            ::CreateFileW(name, GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (p.write) {
            p.name = name;
            return p;
        }
        // Someone opened the instance first: it is theirs now, not the core's.
        error = last_os_error();
        if (error.code != ERROR_PIPE_BUSY) return error;
    }
    return error;
}

boost::system::result<std::size_t, OsError> read_pipe(NativeHandle pipe, char* buffer, std::size_t capacity) {
    const DWORD ask = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    for (;;) {
        Completion completion;
        OVERLAPPED overlapped{};
        overlapped.hEvent = &completion;
        if (!::ReadFileEx(pipe, buffer, ask, &overlapped, on_read_done)) {
            const DWORD error = ::GetLastError();
            if (is_end(error)) return std::size_t{0};
            return os_error(error);
        }
        // The completion routine runs only inside an alertable wait; other
        // queued calls can wake the wait first.
        while (!completion.done) ::SleepEx(INFINITE, TRUE);
        if (is_end(completion.error)) return std::size_t{0};
        if (completion.error != ERROR_SUCCESS) return os_error(completion.error);
        // A zero-byte write by the core completes a read with nothing; only
        // the broken pipe marks the end.
        if (completion.count != 0) return std::size_t{completion.count};
    }
}

void pause_after_short_read() noexcept {}

}  // namespace helper::platform
