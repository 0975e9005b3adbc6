#include "platform/pipe.hpp"
#include "service/hub/core/event_hub.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/output_reader.hpp"
#include "test_core_support.hpp"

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
using test_support::eventually;

// The ring and hub a reader fills, as the supervisor has them.
struct Capture {
    helper::hub::LogRing ring;
    helper::hub::EventHub hub{ring, [] { return helper::hub::CoreState{}; }, {}};
};

// An output reader started on a new pipe from the seam, on a thread of the
// test's; the test writes into it.
struct Reader {
    Reader(UniqueHandle w, Capture& capture, UniqueHandle read_end)
        : write(std::move(w)),
          thread([&capture, pipe = std::move(read_end)]() mutable {
              helper::hub::read_core_output(std::move(pipe), capture.ring, capture.hub);
          }) {}
    Reader(Reader&&) = default;
    ~Reader() {
        write.reset();  // the reader's end of file, had the test not given it
        if (thread.joinable()) thread.join();
    }

    UniqueHandle write;
#ifdef _WIN32
    std::wstring name;  // a closed handle's value may name another object; the name goes with the pipe
#else
    NativeHandle read;  // the value only: the reader owns that end
#endif
    std::thread thread;
};

Reader start_reader(Capture& capture) {
    auto pipe = helper::platform::create_pipe();
    if (!pipe) throw std::runtime_error("no pipe: " + pipe.error().text());
#ifdef _WIN32
    const std::wstring name = pipe->name;
#else
    const NativeHandle read = pipe->read.get();
#endif
    Reader reader(std::move(pipe->write), capture, std::move(pipe->read));
#ifdef _WIN32
    reader.name = name;
#else
    reader.read = read;
#endif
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

// The reader has ended when it has closed its end of the pipe.
void expect_reader_ends(const Reader& reader) { EXPECT_TRUE(eventually([&] { return is_closed(reader); })); }

std::vector<std::string> newest(const Capture& capture, std::size_t n) {
    const std::vector<std::string> all = capture.ring.snapshot();
    return {all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end()};
}

TEST(OutputReader, CapturesLinesAndKeepsGoingPastInvalidUtf8) {
    Capture capture;
    Reader pipe = start_reader(capture);
    write_all(pipe.write, "reader: first\r\nreader: sec");
    write_all(pipe.write, "\xFF" "ond\nreader: \xE2\x82");
    write_all(pipe.write, "\xAC third\n\nreader: tail\r");
    pipe.write.reset();
    expect_reader_ends(pipe);
    EXPECT_EQ(newest(capture, 5), (std::vector<std::string>{"reader: first\n", "reader: sec\xEF\xBF\xBDond\n",
                                                   "reader: \xE2\x82\xAC third\n", "\n", "reader: tail\r\n"}));
}

TEST(OutputReader, LongLineAndManyLinesAcrossBlocks) {
    Capture capture;
    Reader pipe = start_reader(capture);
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
    const std::vector<std::string> ring = capture.ring.snapshot();
    ASSERT_EQ(ring.size(), helper::hub::log_ring_capacity);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ring[static_cast<std::size_t>(i)], "many " + std::to_string(i + 50) + "\n");

    Reader second = start_reader(capture);
    write_all(second.write, long_line + "\nafter\n");
    second.write.reset();
    expect_reader_ends(second);
    EXPECT_EQ(newest(capture, 2), (std::vector<std::string>{long_line + "\n", "after\n"}));
}

TEST(OutputReader, NoOutputLeavesTheRingUnchanged) {
    Capture capture;
    capture.ring.push("before the silent core");
    const std::vector<std::string> before = capture.ring.snapshot();
    Reader pipe = start_reader(capture);
    pipe.write.reset();
    expect_reader_ends(pipe);
    EXPECT_EQ(capture.ring.snapshot(), before);
}

}  // namespace
