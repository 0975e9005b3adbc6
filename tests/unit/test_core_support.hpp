#pragma once

// Shared pieces of the unit tests: the test core, scratch folders, owner table rows.

#include "platform/pipe.hpp"
#include "platform/unique_handle.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace test_support {

// The test core is built beside the test binary. On Windows the tests run a
// copy under Program Files: the helper launches a core only from folders no
// other account may change, and the build folder may lie under one that others
// may (a clone under the sticky /tmp, whose sticky bit Wine does not show).
// A folder per process, as ctest runs test processes side by side.
inline std::filesystem::path test_core_path() {
#ifdef _WIN32
    static const std::filesystem::path path = [] {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const auto built = std::filesystem::path(self).parent_path() / TEST_CORE_NAME;
        wchar_t program_files[MAX_PATH];
        const DWORD n = GetEnvironmentVariableW(L"ProgramFiles", program_files, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return built;
        const auto folder = std::filesystem::path(program_files) / L"mirondel-unit-tests" /
                            std::to_wstring(GetCurrentProcessId());
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (!ec)
            std::filesystem::copy_file(built, folder / TEST_CORE_NAME, std::filesystem::copy_options::overwrite_existing,
                                       ec);
        return ec ? built : folder / TEST_CORE_NAME;
    }();
    return path;
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / TEST_CORE_NAME;
#endif
}

// Everything readable from `pipe` until its writers are gone.
inline std::string read_to_end(const helper::platform::UniqueHandle& pipe) {
    std::string out;
    char buf[4096];
    for (;;) {
        const auto n = helper::platform::read_pipe(pipe.get(), buf, sizeof buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// Fields of a Windows TCP owner table row (MIB_TCPROW_OWNER_PID): an address
// in network byte order, a port in network byte order in the low half of its
// field with whatever in the high half, which must not count.
inline std::uint32_t net_address(std::uint32_t host) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(host >> 24), static_cast<unsigned char>(host >> 16),
                                    static_cast<unsigned char>(host >> 8), static_cast<unsigned char>(host)};
    std::uint32_t field;
    std::memcpy(&field, bytes, sizeof field);
    return field;
}
inline std::uint32_t net_port(std::uint16_t port) {
    const unsigned char bytes[4] = {static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port), 0xab,
                                    0xcd};
    std::uint32_t field;
    std::memcpy(&field, bytes, sizeof field);
    return field;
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

// Polls until `condition` holds; false after 20 s, which only a fault reaches.
template <class Condition>
bool eventually(Condition condition) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace test_support
