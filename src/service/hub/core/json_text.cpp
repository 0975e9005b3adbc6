/*
 * Appends JSON to a caller's string as the calls arrive, so they must come in document order. Text
 * is made valid UTF-8 if it is not, then scanned once: plain stretches are copied whole and
 * special characters become escapes. The writer places commas and colons from a stack of open
 * containers and a flag for a key that awaits its value.
 */
#include "service/hub/core/json_text.hpp"

#include "service/hub/core/line_splitter.hpp"

#include <cassert>
#include <charconv>
#include <utility>

namespace helper::hub {

namespace {

void append_escape(std::string& out, unsigned code) {
    switch (code) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    constexpr std::string_view hex = "0123456789abcdef";
    out += "\\u";
    // Highest four bits first: 0x2028 gives 2, 0, 2, 8.
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xf];
}

// `text` is valid UTF-8: a C1 control is C2 80 to C2 9F, U+2028 and U+2029
// are E2 80 A8 and E2 80 A9, and no other sequence needs a look.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;  // start of the bytes not yet appended
    for (std::size_t i = 0; i < text.size();) {
        // No bounds check: valid UTF-8 guarantees the bytes that follow a C2 or E2 lead.
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        const unsigned char c = byte(0);
        unsigned code = 0;
        std::size_t length = 0;
        if (c < 0x20 || c == '"' || c == '\\' || c == 0x7f) {
            code = c;
            length = 1;
        } else if (c == 0xc2 && byte(1) <= 0x9f) {
            // After C2 the second byte equals the code point: C2 85 is U+0085.
            code = byte(1);
            length = 2;
        } else if (c == 0xe2 && byte(1) == 0x80 && (byte(2) == 0xa8 || byte(2) == 0xa9)) {
            code = 0x2000 + (byte(2) - 0x80);
            length = 3;
        }
        if (length == 0) {
            // Stepping bytewise through longer sequences is fine, as continuation bytes (80 to BF)
            // match no test above.
            ++i;
            continue;
        }
        out.append(text.substr(plain, i - plain));
        append_escape(out, code);
        i += length;
        plain = i;
    }
    out.append(text.substr(plain));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    if (is_valid_utf8(text)) {
        append_escaped(out, text);
    } else {
        // Only ill-formed text pays for a copy.
        std::string repaired;
        append_utf8_repaired(repaired, text);
        append_escaped(out, repaired);
    }
    out += '"';
}

void JsonWriter::before_value() {
    // key() has already placed the comma for this value.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    assert((open_.empty() || !open_.back().object) && "a value inside an object needs a key");
    if (!open_.empty() && std::exchange(open_.back().has_member, true)) out_ += ',';
}

JsonWriter& JsonWriter::open(char bracket, bool object) {
    // Before the push, so that the comma is judged by the parent container, not the new one.
    before_value();
    out_ += bracket;
    open_.push_back({object, false});
    return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
    out_ += bracket;
    open_.pop_back();
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    assert(!open_.empty() && open_.back().object && !after_key_);
    if (std::exchange(open_.back().has_member, true)) out_ += ',';
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
    return *this;
}

template <class N>
JsonWriter& JsonWriter::digits(N n) {
    before_value();
    // Fits the longest values: 18446744073709551615 and -9223372036854775808 both take 20
    // characters.
    char text[20];
    out_.append(text, std::to_chars(text, text + sizeof text, n).ptr);
    return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t n) { return digits(n); }
JsonWriter& JsonWriter::number(std::int64_t n) { return digits(n); }

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

}  // namespace helper::hub
