#pragma once

// JSON output for the documents and event data the helper writes itself.
// Texts in them come from clients (a path) and from the core (its lines), so
// a string is written with no raw control character at all: a reader that
// prints a value must not hand a terminal its escape sequences, and a line
// separator inside a value must not end a line for a tool that splits on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace helper::hub {

// Bytes a written string takes at most per byte of its text: a control
// character becomes a six-byte \u00XX.
inline constexpr std::size_t json_escape_growth = 6;

// Written here rather than by Boost.JSON's serializer, which passes DEL, the
// C1 controls, U+2028/U+2029 and ill-formed UTF-8 through as they are.
// Appends `text` as a JSON string with its quotes. Escaped: the quote, the
// backslash, every control character (U+0000 to U+001F, U+007F to U+009F:
// \b \f \n \r \t or \u00XX) and U+2028, U+2029. Ill-formed UTF-8 is written as
// U+FFFD, one per maximal subpart, so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// A writer of one JSON value into a string, commas and colons placed by it.
// Misuse (a key outside an object, a value without a key inside one) is the
// caller's fault and not checked beyond an assertion.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    JsonWriter& begin_object() { return open('{', true); }
    JsonWriter& end_object() { return close('}'); }
    JsonWriter& begin_array() { return open('[', false); }
    JsonWriter& end_array() { return close(']'); }
    // Inside an object: the name of the next value.
    JsonWriter& key(std::string_view name);

    JsonWriter& string(std::string_view text);
    JsonWriter& number(std::uint64_t n);
    JsonWriter& number(std::int64_t n);
    JsonWriter& null();
    template <class T>
    JsonWriter& optional(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }

private:
    JsonWriter& value(std::string_view text) { return string(text); }
    JsonWriter& value(const std::string& text) { return string(text); }
    template <class N>
    JsonWriter& value(N n) {
        if constexpr (std::is_signed_v<N>) return number(static_cast<std::int64_t>(n));
        else return number(static_cast<std::uint64_t>(n));
    }
    void before_value();
    JsonWriter& open(char bracket, bool object);
    JsonWriter& close(char bracket);
    template <class N>
    JsonWriter& digits(N n);

    struct Open {
        bool object;
        bool has_member;
    };
    std::string& out_;
    std::vector<Open> open_;
    bool after_key_ = false;
};

}  // namespace helper::hub
