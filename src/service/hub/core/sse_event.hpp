#pragma once

// Events in the text/event-stream format that EventSource clients parse.
//
// An event's data is whatever the core wrote, and to such a parser a carriage
// return, a line feed or the two together end a line: one inside the data
// would let a core end the event early or add a field of its choosing (an
// id, another event's name). Each of them therefore starts a new `data:`
// line instead, which the client joins with a line feed: it sees a line feed
// where the core wrote a carriage return, and nothing the core writes can
// reach the field names.

#include <optional>
#include <string>
#include <string_view>

namespace helper::hub {

// Appends one event: `event:`, `id:` when given, the data as `data:` lines,
// and the blank line that dispatches it.
// The id must hold no NUL, CR or LF (an EventSource parser would end the
// line there or ignore the id).
void append_sse_event(std::string& out, std::string_view event, std::optional<std::string_view> id,
                      std::string_view data);

// A comment line: ignored by clients, it keeps an idle stream alive.
inline constexpr std::string_view sse_keep_alive = ": keep-alive\n\n";

}  // namespace helper::hub
