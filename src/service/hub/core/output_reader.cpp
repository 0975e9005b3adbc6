#include "service/hub/core/output_reader.hpp"

#include "platform/pipe.hpp"
#include "service/hub/core/line_splitter.hpp"
#include "service/hub/core/log_ring.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace helper::hub {

void read_core_output(platform::UniqueHandle pipe, LogRing& ring, EventHub& hub, OutputTail* tail, SinkFeed feed) {
    std::array<char, 8192> buffer;
    LineSplitter splitter;
    EntryOrigin origin{0, feed.run, feed.pid};
    bool pushed = false;  // since the hub was last told
    const auto push = [&](std::string_view line) {
        // Sized for the line feed the ring adds, so that is no second copy.
        std::string entry;
        entry.reserve(line.size() + 1);
        entry.append(line);
        if (tail != nullptr) tail->push(line);
        if (feed.sink != nullptr) feed.sink->line(line, origin.time_ms, feed.pid, feed.run);
        ring.push(std::move(entry), LogSource::core, origin);
        pushed = true;
    };
    const auto tell = [&] {
        if (!std::exchange(pushed, false)) return;  // a part of a line: nothing to tell
        hub.log_pushed();
    };
    for (;;) {
        const auto read = platform::read_pipe(pipe.get(), buffer.data(), buffer.size());
        // Once per read, not per line: the lines it completes arrived together.
        origin.time_ms = unix_time_ms(std::chrono::system_clock::now());
        if (read && *read != 0) {
            splitter.feed(std::string_view(buffer.data(), *read), push);
            tell();
            if (*read < buffer.size()) platform::pause_after_short_read();
            continue;
        }
        // After a read error the unfinished line is dropped.
        if (read) {
            splitter.finish(push);
            tell();
        }
        if (tail != nullptr) tail->close();
        return;  // closes the read end
    }
}

}  // namespace helper::hub
