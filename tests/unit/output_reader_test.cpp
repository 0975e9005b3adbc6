#include "platform/unique_handle.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/output_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using helper::platform::NativeHandle;
using helper::platform::UniqueHandle;
using namespace std::chrono_literals;

struct Pipe {
    NativeHandle read;  // owned by the reader once started
    UniqueHandle write;
#ifdef _WIN32
    std::wstring name;  // the handle value may name another object once closed
#endif
};

#ifdef _WIN32
// The same kind of pipe the launch flow hands over: a named pipe read overlapped.
Pipe make_pipe() {
    static int serial = 0;
    const std::wstring name = L"\\\\.\\pipe\\output-reader-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++serial);
    HANDLE read = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     65536, 65536, 0, nullptr);
    EXPECT_NE(read, INVALID_HANDLE_VALUE);
    HANDLE write = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(write, INVALID_HANDLE_VALUE);
    return {read, UniqueHandle(write), name};
}

void write_all(const UniqueHandle& h, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        bytes.remove_prefix(written);
    }
}

// The reader's end is closed once its pipe name is gone: while the one
// instance exists, a second client is told it is busy.
bool is_closed(const Pipe& pipe) {
    const HANDLE probe = ::CreateFileW(pipe.name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = ::GetLastError();
    if (probe != INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "the reader's pipe took a second client";
        ::CloseHandle(probe);
        return false;
    }
    if (error == ERROR_PIPE_BUSY) return false;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return true;
}
#else
Pipe make_pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    return {fds[0], UniqueHandle(fds[1])};
}

void write_all(const UniqueHandle& h, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(h.get(), bytes.data(), bytes.size());
        ASSERT_GT(n, 0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool is_closed(const Pipe& pipe) { return ::fcntl(pipe.read, F_GETFD) == -1 && errno == EBADF; }
#endif

template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The reader has ended when it has closed its end of the pipe.
void expect_reader_ends(const Pipe& pipe) { EXPECT_TRUE(eventually([&] { return is_closed(pipe); })); }

std::vector<std::string> newest(std::size_t n) {
    const std::vector<std::string> all = helper::hub::log_snapshot();
    return {all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
}

TEST(OutputReader, CapturesLinesAndKeepsGoingPastInvalidUtf8) {
    Pipe pipe = make_pipe();
    helper::hub::start_output_reader(UniqueHandle(pipe.read));
    write_all(pipe.write, "reader: first\r\nreader: sec");
    write_all(pipe.write, "\xFF" "ond\nreader: \xE2\x82");
    write_all(pipe.write, "\xAC third\n\nreader: tail\r");
    pipe.write.reset();
    expect_reader_ends(pipe);
    EXPECT_EQ(newest(5), (std::vector<std::string>{"reader: first\n", "reader: sec\xEF\xBF\xBDond\n",
                                                   "reader: \xE2\x82\xAC third\n", "\n", "reader: tail\r\n"}));
}

TEST(OutputReader, LongLineAndManyLinesAcrossBlocks) {
    Pipe pipe = make_pipe();
    helper::hub::start_output_reader(UniqueHandle(pipe.read));
    const std::string long_line(100000, 'L');
    std::string lines;
    for (int i = 0; i < 150; ++i) lines += "many " + std::to_string(i) + "\n";
    std::thread writer([&] {
        write_all(pipe.write, long_line + "\n");
        write_all(pipe.write, lines);
        pipe.write.reset();
    });
    writer.join();
    expect_reader_ends(pipe);
    const std::vector<std::string> ring = helper::hub::log_snapshot();
    ASSERT_EQ(ring.size(), helper::hub::log_ring_capacity);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ring[static_cast<std::size_t>(i)], "many " + std::to_string(i + 50) + "\n");

    Pipe second = make_pipe();
    helper::hub::start_output_reader(UniqueHandle(second.read));
    write_all(second.write, long_line + "\nafter\n");
    second.write.reset();
    expect_reader_ends(second);
    EXPECT_EQ(newest(2), (std::vector<std::string>{long_line + "\n", "after\n"}));
}

TEST(OutputReader, NoOutputLeavesTheRingUnchanged) {
    helper::hub::push_log_line("before the silent core");
    const std::vector<std::string> before = helper::hub::log_snapshot();
    Pipe pipe = make_pipe();
    helper::hub::start_output_reader(UniqueHandle(pipe.read));
    pipe.write.reset();
    expect_reader_ends(pipe);
    EXPECT_EQ(helper::hub::log_snapshot(), before);
}

}  // namespace
