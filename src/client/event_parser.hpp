#pragma once

// The helper's event stream read as an EventSource client reads it: fields
// up to a blank line make an event, data lines are joined with a line feed,
// comments and unknown fields are dropped, and an event's id is the last one
// set (it carries over to events without an id, as the reconnect header does).

#include <string>
#include <string_view>
#include <vector>

namespace helper::client {

struct Event {
    std::string type;  // "log", "core", "gap", "end"; "message" when unnamed
    std::string id;    // the stream's last id when this event was dispatched
    std::string data;
    bool has_id = false;  // this event itself carried an id field
};

class EventParser {
public:
    // Takes any slice of the stream; returns the events it completed.
    std::vector<Event> feed(std::string_view bytes);
    const std::string& last_id() const { return last_id_; }

private:
    void take_line(std::string_view line, std::vector<Event>& out);

    std::string line_;
    bool after_cr_ = false;
    std::string type_;
    std::string data_;
    bool has_data_ = false;
    bool has_id_ = false;
    std::string last_id_;
};

}  // namespace helper::client
