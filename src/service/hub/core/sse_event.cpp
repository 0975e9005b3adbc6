#include "service/hub/core/sse_event.hpp"

#include <algorithm>

namespace helper::hub {

void append_sse_event(std::string& out, std::string_view event, std::optional<std::string_view> id,
                      std::string_view data) {
    out.append("event: ").append(event).push_back('\n');
    if (id) out.append("id: ").append(*id).push_back('\n');
    // "data: " with its blank, so that a line of the core's that begins with
    // a blank keeps it (the parser drops one blank after the colon).
    // A plain scan: find_first_of calls memchr on the set once per byte.
    const auto line_end = [](char c) { return c == '\r' || c == '\n'; };
    for (;;) {
        const auto end = std::find_if(data.begin(), data.end(), line_end);
        out.append("data: ").append(data.begin(), end).push_back('\n');
        if (end == data.end()) break;
        data.remove_prefix(static_cast<std::size_t>(end - data.begin()) + 1);
    }
    out.push_back('\n');
}

}  // namespace helper::hub
