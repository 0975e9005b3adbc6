#include "client/event_parser.hpp"

namespace helper::client {

std::vector<Event> EventParser::feed(std::string_view bytes) {
    std::vector<Event> out;
    for (const char c : bytes) {
        // CR LF is one line end; a CR that a slice ends on is settled by the next byte.
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') continue;
        }
        if (c == '\r' || c == '\n') {
            after_cr_ = c == '\r';
            take_line(line_, out);
            line_.clear();
        } else {
            line_ += c;
        }
    }
    return out;
}

void EventParser::take_line(std::string_view line, std::vector<Event>& out) {
    if (line.empty()) {
        if (has_data_) out.push_back({type_.empty() ? "message" : type_, last_id_, data_, has_id_});
        type_.clear();
        data_.clear();
        has_data_ = false;
        has_id_ = false;
        return;
    }
    if (line.front() == ':') return;
    const std::size_t colon = line.find(':');
    const std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
        if (has_data_) data_ += '\n';
        data_ += value;
        has_data_ = true;
    } else if (field == "event") {
        type_ = value;
    } else if (field == "id" && value.find('\0') == std::string_view::npos) {
        last_id_ = value;
        has_id_ = true;
    }
}

}  // namespace helper::client
