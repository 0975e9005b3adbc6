#include "service/hub/core/output_reader.hpp"

#include "platform/pipe.hpp"
#include "service/hub/core/line_splitter.hpp"
#include "service/hub/core/log_ring.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace helper::hub {

void read_core_output(platform::UniqueHandle pipe, LogRing& ring, EventHub& hub) {
    std::array<char, 8192> buffer;
    LineSplitter splitter;
    // The lines of one read go to the ring under one lock: watchers that take
    // it on every wake contend with the reader once per read, not per line.
    std::vector<std::string> lines;
    const auto collect = [&lines](std::string_view line) {
        // Sized for the line feed the ring adds, so that is no second copy.
        std::string entry;
        entry.reserve(line.size() + 1);
        entry.append(line);
        lines.push_back(std::move(entry));
    };
    const auto publish = [&] {
        if (lines.empty()) return;  // a part of a line: nothing to tell
        ring.push_all(lines);
        hub.log_pushed();
    };
    for (;;) {
        const auto read = platform::read_pipe(pipe.get(), buffer.data(), buffer.size());
        if (read && *read != 0) {
            splitter.feed(std::string_view(buffer.data(), *read), collect);
            publish();
            if (*read < buffer.size()) platform::pause_after_short_read();
            continue;
        }
        // After a read error the unfinished line is dropped.
        if (read) {
            splitter.finish(collect);
            publish();
        }
        return;  // closes the read end
    }
}

}  // namespace helper::hub
