/*
 * Runs the real output reader on a real pipe and checks what arrives in the process-wide log ring.
 * Each test starts a reader, writes bytes into the pipe, closes the write end to signal the end of
 * the stream, and waits until the reader has closed its own end. Only then does it take a
 * snapshot, because that closing is the sole sign that the reader is done. The ring is shared by
 * all tests in the program, so they compare the newest entries or refill it completely.
 */
#include "platform/pipe.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/output_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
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

// An output reader started on a new pipe from the seam; the test writes into it.
struct Reader {
    UniqueHandle write;
#ifdef _WIN32
    std::wstring name;  // a closed handle's value may name another object; the name goes with the pipe
#else
    NativeHandle read;  // the value only: the reader owns that end
#endif
};

Reader start_reader() {
    auto pipe = helper::platform::create_pipe();
    // A gtest ASSERT can only be used in a function returning void, so a failed setup is thrown
    // instead.
    if (!pipe) throw std::runtime_error("no pipe: " + pipe.error().text());
#ifdef _WIN32
    Reader reader{std::move(pipe->write), pipe->name};
#else
    // The descriptor's value has to be noted before the read end is moved into the reader below.
    Reader reader{std::move(pipe->write), pipe->read.get()};
#endif
    helper::hub::start_output_reader(std::move(pipe->read));
    return reader;
}

void write_all(const UniqueHandle& h, std::string_view bytes) {
    // One call may accept only part of the bytes, so the rest is offered again until nothing is
    // left.
    while (!bytes.empty()) {
#ifdef _WIN32
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
#else
        const ssize_t written = ::write(h.get(), bytes.data(), bytes.size());
        ASSERT_GT(written, 0);
#endif
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

#ifdef _WIN32
// The reader's end is closed once its pipe name is gone: while the one
// instance exists, a second client is told it is busy.
bool is_closed(const Reader& reader) {
    const HANDLE probe = ::CreateFileW(reader.name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = ::GetLastError();
    if (probe != INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "the reader's pipe took a second client";
        ::CloseHandle(probe);
        return false;
    }
    if (error == ERROR_PIPE_BUSY) return false;
    // Any other error is recorded as a failure, yet still returns true so that the polling stops.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return true;
}
#else
// F_GETFD only asks about the descriptor, so probing takes no bytes from the pipe.
bool is_closed(const Reader& reader) { return ::fcntl(reader.read, F_GETFD) == -1 && errno == EBADF; }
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
void expect_reader_ends(const Reader& reader) { EXPECT_TRUE(eventually([&] { return is_closed(reader); })); }

std::vector<std::string> newest(std::size_t n) {
    const std::vector<std::string> all = helper::hub::log_snapshot();
    // Limiting n to the size keeps the start iterator inside the vector when the ring holds fewer
    // entries.
    return {all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
}

TEST(OutputReader, CapturesLinesAndKeepsGoingPastInvalidUtf8) {
    Reader pipe = start_reader();
    write_all(pipe.write, "reader: first\r\nreader: sec");
    // The writes break in the middle of a line and then inside the sequence E2 82 AC, which must
    // still come out as one character, while the lone FF becomes U+FFFD.
    write_all(pipe.write, "\xFF" "ond\nreader: \xE2\x82");
    write_all(pipe.write, "\xAC third\n\nreader: tail\r");
    pipe.write.reset();
    expect_reader_ends(pipe);
    EXPECT_EQ(newest(5), (std::vector<std::string>{"reader: first\n", "reader: sec\xEF\xBF\xBDond\n",
                                                   "reader: \xE2\x82\xAC third\n", "\n", "reader: tail\r\n"}));
}

TEST(OutputReader, LongLineAndManyLinesAcrossBlocks) {
    Reader pipe = start_reader();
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
    // Of 150 short lines the last hundred remain, numbers 50 to 149, and the long line before them
    // has been pushed out. The second reader below therefore follows it with a single line, so
    // that it can be seen.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ring[static_cast<std::size_t>(i)], "many " + std::to_string(i + 50) + "\n");

    Reader second = start_reader();
    write_all(second.write, long_line + "\nafter\n");
    second.write.reset();
    expect_reader_ends(second);
    EXPECT_EQ(newest(2), (std::vector<std::string>{long_line + "\n", "after\n"}));
}

TEST(OutputReader, NoOutputLeavesTheRingUnchanged) {
    // A known entry makes sure the ring is not empty; a stream without bytes must not add even an
    // empty line.
    helper::hub::push_log_line("before the silent core");
    const std::vector<std::string> before = helper::hub::log_snapshot();
    Reader pipe = start_reader();
    pipe.write.reset();
    expect_reader_ends(pipe);
    EXPECT_EQ(helper::hub::log_snapshot(), before);
}

}  // namespace
