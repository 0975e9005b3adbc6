#include "platform/pipe_read.hpp"

#include <windows.h>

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

}  // namespace

PipeRead read_pipe(NativeHandle pipe, char* buffer, std::size_t capacity) {
    const DWORD ask = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    for (;;) {
        Completion completion;
        OVERLAPPED overlapped{};
        overlapped.hEvent = &completion;
        if (!::ReadFileEx(pipe, buffer, ask, &overlapped, on_read_done)) {
            const DWORD error = ::GetLastError();
            if (is_end(error)) return {PipeRead::Status::end};
            return {PipeRead::Status::failed, 0, error};
        }
        // The completion routine runs only inside an alertable wait; other
        // queued calls can wake the wait first.
        while (!completion.done) ::SleepEx(INFINITE, TRUE);
        if (is_end(completion.error)) return {PipeRead::Status::end};
        if (completion.error != ERROR_SUCCESS) return {PipeRead::Status::failed, 0, completion.error};
        // A zero-byte write by the core completes a read with nothing; only
        // the broken pipe marks the end.
        if (completion.count != 0) return {PipeRead::Status::data, completion.count};
    }
}

}  // namespace helper::platform
