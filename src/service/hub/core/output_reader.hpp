#pragma once

#include "platform/unique_handle.hpp"
#include "service/hub/core/core_end.hpp"
#include "service/hub/core/event_hub.hpp"
#include "service/hub/core/log_ring.hpp"
#include "service/hub/core/output_sink.hpp"

#include <cstdint>

namespace helper::hub {

// Reads the core's standard error from `pipe` line by line into `ring` until
// the pipe ends, on the calling thread, and wakes `hub`'s watchers once per
// read: a flood costs them one wake per read, not one per line. Closes the
// pipe at the end. `tail`, when given, keeps the newest lines; `feed`'s sink,
// when given, is offered each line too, and drops what it cannot take. Every
// entry is marked with `feed`'s run and pid and the time of the read that
// completed it.
struct SinkFeed {
    OutputSink* sink = nullptr;
    std::uint32_t pid = 0;
    std::uint64_t run = 0;
};
void read_core_output(platform::UniqueHandle pipe, LogRing& ring, EventHub& hub, OutputTail* tail = nullptr,
                      SinkFeed feed = {});

}  // namespace helper::hub
