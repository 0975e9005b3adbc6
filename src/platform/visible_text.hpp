#pragma once

// Text a client gave, made safe to show among the helper's own lines: in the
// log ring, the event stream, the journal and the event log a line feed in it
// would start a line that reads as someone else's, and a terminal escape would
// act on the reader's terminal.
//
// The scheme: valid UTF-8 stays as it is, except
//   line feed, carriage return, tab       \n \r \t
//   other C0 controls and DEL             \xHH (two lowercase hex digits)
//   C1 controls, U+2028 and U+2029        \u0085, \u2028 (four hex digits)
//   a byte that is not part of valid UTF-8 \xHH, one per byte
// A backslash stays a backslash, so that Windows paths read as they are: the
// result is for reading, not for decoding back.

#include <cstddef>
#include <string>
#include <string_view>

namespace helper::platform {

// `text` under the scheme above; every ASCII character in `also` is written
// as \xHH too.
std::string visible_text(std::string_view text, std::string_view also = {});

// `text` if it holds at most `max_chars` code points, otherwise its beginning
// and its end around "...", `max_chars` code points in all (the end of a path
// names the file, its beginning the place). A multi-byte sequence is never
// split; bytes that are not UTF-8 count one each.
std::string cut_middle(std::string_view text, std::size_t max_chars);

}  // namespace helper::platform
