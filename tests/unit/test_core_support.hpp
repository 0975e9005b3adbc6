#pragma once

// Finding and driving the test core from unit tests.

#include "platform/unique_handle.hpp"

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace test_support {

// The test core lies beside the test binary.
inline std::filesystem::path test_core_path() {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / TEST_CORE_NAME;
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / TEST_CORE_NAME;
#endif
}

// Everything readable from `pipe` until its writers are gone.
inline std::string read_to_end(const helper::platform::UniqueHandle& pipe) {
    std::string out;
    char buf[4096];
#ifdef _WIN32
    // The helper's end is opened for overlapped reads.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        DWORD n = 0;
        if (!ReadFile(pipe.get(), buf, sizeof buf, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) break;
        if (!GetOverlappedResult(pipe.get(), &ov, &n, TRUE) || n == 0) break;
        out.append(buf, n);
    }
    CloseHandle(event);
#else
    for (;;) {
        const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
#endif
    return out;
}

// A scratch folder removed at the end of the test.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("helper-test-" + std::to_string(current_pid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    static unsigned long current_pid() {
#ifdef _WIN32
        return GetCurrentProcessId();
#else
        return static_cast<unsigned long>(::getpid());
#endif
    }
    std::filesystem::path path_;
};

}  // namespace test_support
