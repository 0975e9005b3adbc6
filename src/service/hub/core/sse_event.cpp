#include "service/hub/core/sse_event.hpp"

#include <charconv>

namespace helper::hub {

void append_sse_event(std::string& out, std::string_view event, std::optional<std::uint64_t> id,
                      std::string_view data) {
    out.append("event: ").append(event).push_back('\n');
    if (id) {
        char digits[20];
        const auto end = std::to_chars(digits, digits + sizeof digits, *id).ptr;
        out.append("id: ").append(digits, end).push_back('\n');
    }
    // "data: " with its blank, so that a line of the core's that begins with
    // a blank keeps it (the parser drops one blank after the colon).
    for (;;) {
        const std::size_t end = data.find_first_of("\r\n");
        out.append("data: ").append(data.substr(0, end)).push_back('\n');
        if (end == std::string_view::npos) break;
        data.remove_prefix(end + 1);
    }
    out.push_back('\n');
}

}  // namespace helper::hub
