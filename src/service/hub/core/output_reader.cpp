#include "service/hub/core/output_reader.hpp"

#include "platform/pipe.hpp"
#include "service/hub/core/line_splitter.hpp"
#include "service/hub/core/log_ring.hpp"

#include <array>
#include <string_view>
#include <system_error>
#include <thread>

namespace helper::hub {
namespace {

void run_output_reader(platform::UniqueHandle pipe) {
    std::array<char, 8192> buffer;
    LineSplitter splitter;
    const auto push = [](std::string_view line) {
        // Sized for the line feed the ring adds, so that is no second copy.
        std::string entry;
        entry.reserve(line.size() + 1);
        entry.append(line);
        push_log_line_untold(std::move(entry));
    };
    for (;;) {
        const auto read = platform::read_pipe(pipe.get(), buffer.data(), buffer.size());
        if (read && *read != 0) {
            splitter.feed(std::string_view(buffer.data(), *read), push);
            log_lines_pushed();
            continue;
        }
        // After a read error the unfinished line is dropped.
        if (read) {
            splitter.finish(push);
            log_lines_pushed();
        }
        return;  // closes the read end
    }
}

}  // namespace

void start_output_reader(platform::UniqueHandle read_end) {
    try {
        std::thread(run_output_reader, std::move(read_end)).detach();
    } catch (const std::system_error& e) {
        // The core runs and is recorded, and the helper stays useful without
        // this capture, so it goes on serving and says why the log stays
        // silent. The read end was closed with the failed thread's arguments:
        // the core's later writes to standard error fail.
        push_log_line("cannot capture the core's output: " + e.code().message());
    }
}

}  // namespace helper::hub
