#include "service/hub/api/start_request.hpp"

// The SAX parser with its member definitions; the library's compiled parts
// come from boost_json.cpp.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace helper::hub {
namespace {

namespace json = boost::json;

// The array form has the first four only.
constexpr std::array<std::string_view, 5> field_names{"path", "arg", "home_dir", "ipc_auth", "restart"};
constexpr std::size_t array_fields = 4;
constexpr std::size_t restart_field = 4;
constexpr std::size_t no_field = field_names.size();

constexpr std::array<std::pair<std::string_view, RestartMode>, 3> restart_modes{
    {{"no", RestartMode::no}, {"on-failure", RestartMode::on_failure}, {"always", RestartMode::always}}};

std::optional<RestartMode> restart_mode(std::string_view text) {
    for (const auto& [name, mode] : restart_modes)
        if (text == name) return mode;
    return std::nullopt;
}

// Deep enough for any sane extra member, shallow enough to bound the
// parser's own stack.
constexpr std::size_t max_nesting = 128;

// Longest piece of a found value quoted back in a cause.
constexpr std::size_t max_quoted = 40;

// Cuts `s` to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

std::string quote_string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::string_view shown = cut_utf8(s, max_quoted);
    std::string out = "string \"";
    for (char c : shown) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    if (shown.size() < s.size()) out += "...";
    out += '"';
    return out;
}

std::string quote_token(std::string_view kind, std::string_view text) {
    const std::string_view shown = cut_utf8(text, max_quoted);
    std::string out(kind);
    out += " `";
    out += shown;
    if (shown.size() < text.size()) out += "...";
    out += '`';
    return out;
}

// Builds StartParams from the parser's events and stops the parser at the
// first value that cannot belong to one.
class StartParamsHandler {
public:
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) { return on_container_begin(Form::object, "map", ec); }
    bool on_array_begin(json::error_code& ec) { return on_container_begin(Form::array, "sequence", ec); }

    bool on_object_end(std::size_t, json::error_code& ec) {
        if (--depth_ == 0) {
            if (!seen_[0]) return fail("missing field `path`", ec);
            if (!seen_[1]) return fail("missing field `arg`", ec);
        } else if (depth_ == 1) {
            end_value();
        }
        return true;
    }

    bool on_array_end(std::size_t n, json::error_code& ec) {
        if (--depth_ == 0) {
            if (n < 3) {
                return fail("invalid length " + std::to_string(n) + ", expected struct StartParams with 4 elements",
                            ec);
            }
        } else if (depth_ == 1) {
            end_value();
        }
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) text_.append(s.data(), s.size());
        return true;
    }

    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        ++scalars_;
        if (depth_ != 1) return true;
        text_.append(s.data(), s.size());
        field_ = no_field;
        for (std::size_t i = 0; i < field_names.size(); ++i) {
            if (text_ == field_names[i]) field_ = i;
        }
        text_.clear();
        if (field_ == no_field) return true;
        // Refused here, before the member's value is read.
        if (seen_[field_]) return fail("duplicate field `" + std::string(field_names[field_]) + "`", ec);
        seen_[field_] = true;
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ == 1 && is_fifth_element()) return fail_fifth_element(ec);
        if (collects_text()) text_.append(s.data(), s.size());
        return true;
    }

    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        ++scalars_;
        if (depth_ == 1 && is_fifth_element()) return fail_fifth_element(ec);
        if (!collects_text()) {
            if (depth_ == 1) end_value();
            return true;
        }
        text_.append(s.data(), s.size());
        if (depth_ == 0) return fail_type(quote_string(text_), ec);
        if (target_field() == restart_field && !restart_mode(text_))
            return fail("invalid value: " + quote_string(text_) + ", expected one of `no`, `on-failure`, `always`", ec);
        values_[target_field()] = std::move(text_);
        text_.clear();
        end_value();
        return true;
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return on_number("integer", s, ec); }
    bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return on_number("integer", s, ec); }
    bool on_double(double, json::string_view s, json::error_code& ec) { return on_number("floating point", s, ec); }

    bool on_bool(bool b, json::error_code& ec) { return on_scalar(b ? "boolean `true`" : "boolean `false`", ec); }

    bool on_null(json::error_code& ec) {
        // null leaves home_dir, ipc_auth or restart not given (the field still counts as seen)
        const std::size_t field = target_field();
        if (depth_ == 1 && !is_fifth_element() && (field == 2 || field == 3 || field == restart_field)) {
            ++scalars_;
            end_value();
            return true;
        }
        return on_scalar("null", ec);
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    // The cause when this handler stopped the parser; empty when the parser
    // failed by itself.
    const std::string& failure() const noexcept { return failure_; }
    // The failure belongs at the separator before the value that raised it.
    bool failure_at_separator() const noexcept { return failure_at_separator_; }
    // Keys, strings, numbers and literals delivered so far.
    std::size_t scalars() const noexcept { return scalars_; }

    StartParams take() && {
        const RestartMode restart = values_[restart_field] ? *restart_mode(*values_[restart_field]) : RestartMode::no;
        return {std::move(*values_[0]), std::move(*values_[1]), std::move(values_[2]), std::move(values_[3]), restart};
    }

private:
    enum class Form { none, object, array };

    // The field that the current top-level value fills, or no_field.
    std::size_t target_field() const noexcept {
        if (form_ == Form::object) return field_;
        return element_ < array_fields ? element_ : no_field;
    }

    bool is_fifth_element() const noexcept { return form_ == Form::array && element_ >= array_fields; }

    bool collects_text() const noexcept { return depth_ == 0 || (depth_ == 1 && target_field() != no_field); }

    void end_value() noexcept {
        if (form_ == Form::array) {
            ++element_;
        } else {
            field_ = no_field;
        }
    }

    bool fail(std::string cause, json::error_code& ec) {
        failure_ = std::move(cause);
        ec = json::error::syntax;  // any code: the cause above is what counts
        return false;
    }

    bool fail_type(const std::string& found, json::error_code& ec) {
        return fail("invalid type: " + found + (depth_ == 0 ? ", expected struct StartParams" : ", expected a string"),
                    ec);
    }

    // The record has four elements: whatever follows the fourth is not part of it.
    bool fail_fifth_element(json::error_code& ec) {
        failure_at_separator_ = true;
        return fail("trailing characters", ec);
    }

    bool on_container_begin(Form form, std::string_view found, json::error_code& ec) {
        if (depth_ == 0) {
            form_ = form;
        } else if (depth_ == 1) {
            if (is_fifth_element()) return fail_fifth_element(ec);
            if (target_field() != no_field) return fail_type(std::string(found), ec);
        }
        ++depth_;
        return true;
    }

    bool on_number(std::string_view kind, json::string_view s, json::error_code& ec) {
        number_.append(s.data(), s.size());
        const std::string found = quote_token(kind, number_);
        number_.clear();
        return on_scalar(found, ec);
    }

    bool on_scalar(const std::string& found, json::error_code& ec) {
        ++scalars_;
        if (depth_ == 0) return fail_type(found, ec);
        if (depth_ > 1) return true;
        if (is_fifth_element()) return fail_fifth_element(ec);
        if (target_field() != no_field) return fail_type(found, ec);
        end_value();
        return true;
    }

    Form form_ = Form::none;
    std::size_t depth_ = 0;
    std::size_t field_ = no_field;  // object form: the field of the current member
    std::size_t element_ = 0;       // array form: the index of the current element
    std::array<bool, field_names.size()> seen_{};
    std::array<std::optional<std::string>, field_names.size()> values_;
    std::size_t scalars_ = 0;
    std::string text_;
    std::string number_;
    std::string failure_;
    bool failure_at_separator_ = false;
};

// What a valid JSON prefix leaves open at its end; enough to word a syntax
// error met right after it.
struct PrefixState {
    std::vector<char> open;   // '{' and '[' not yet closed
    char last = 0;            // last significant byte outside strings ('"' for a string's end)
    char last_separator = 0;  // last of { [ , : } ] outside strings
    std::size_t last_separator_at = 0;
    std::size_t tokens = 0;  // strings and bare tokens begun
    bool in_string = false;
    bool after_backslash = false;  // inside a string, right after a '\'
    bool in_bare_token = false;    // right after a number or literal character
    char bare_token_first = 0;
};

PrefixState scan_prefix(std::string_view doc) {
    PrefixState st;
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const char c = doc[i];
        if (st.in_string) {
            if (st.after_backslash) {
                st.after_backslash = false;
            } else if (c == '\\') {
                st.after_backslash = true;
            } else if (c == '"') {
                st.in_string = false;
                st.last = '"';
            }
            continue;
        }
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r': st.in_bare_token = false; continue;
        case '"':
            st.in_string = true;
            ++st.tokens;
            st.in_bare_token = false;
            continue;
        case '{':
        case '[': st.open.push_back(c); break;
        case '}':
        case ']':
            if (!st.open.empty()) st.open.pop_back();
            break;
        case ',':
        case ':': break;
        default:
            if (!st.in_bare_token) {
                ++st.tokens;
                st.in_bare_token = true;
                st.bare_token_first = c;
            }
            st.last = c;
            continue;
        }
        st.in_bare_token = false;
        st.last = st.last_separator = c;
        st.last_separator_at = i;
    }
    return st;
}

// The cause of a failure the parser raised by itself at `at`.
std::string syntax_message(std::string_view doc, std::size_t at, const json::error_code& ec, std::size_t delivered) {
    const PrefixState st = scan_prefix(doc.substr(0, at));
    const char open = st.open.empty() ? '\0' : st.open.back();
    const bool partial_token = st.in_bare_token && delivered < st.tokens;
    const auto c = at < doc.size() ? static_cast<unsigned char>(doc[at]) : 0;

    if (ec == json::error::too_deep) return "recursion limit exceeded";
    if (ec == json::error::exponent_overflow) return "number out of range";
    if (ec == json::error::expected_hex_digit) return "invalid unicode escape";
    if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate) {
        return "lone surrogate in unicode escape";
    }

    if (ec == json::error::incomplete || at >= doc.size()) {
        if (st.in_string) return "EOF while parsing a string";
        if (partial_token || open == 0) return "EOF while parsing a value";
        if (open == '[') return st.last == ',' ? "EOF while parsing a value" : "EOF while parsing a list";
        return st.last == ':' ? "EOF while parsing a value" : "EOF while parsing an object";
    }

    if (st.in_string) {
        if (c < 0x20) return "control character in string";
        if (c >= 0x80) return "invalid UTF-8 in string";
        // A valid escape character refused after a backslash, or a stop
        // outside an escape: a leading surrogate without its trailing pair.
        if (st.after_backslash &&
            std::string_view(R"("\/bfnrtu)").find(static_cast<char>(c)) == std::string_view::npos) {
            return "invalid escape";
        }
        return "lone surrogate in unicode escape";
    }
    if (partial_token) {
        const char f = st.bare_token_first;
        return (f == '-' || (f >= '0' && f <= '9')) ? "invalid number" : "invalid literal";
    }
    const char* const bad_value = (c == 't' || c == 'f' || c == 'n') ? "invalid literal" : "expected value";
    switch (open) {
    case '[':
        if (st.last == '[') return bad_value;
        if (st.last == ',') return c == ']' ? "trailing comma" : bad_value;
        return "expected `,` or `]`";
    case '{':
        if (st.last == '{') return "key must be a string";
        if (st.last == ',') return c == '}' ? "trailing comma" : "key must be a string";
        if (st.last == ':') return bad_value;
        if (st.last == '"' && (st.last_separator == '{' || st.last_separator == ',')) return "expected `:`";
        return "expected `,` or `}`";
    default: return bad_value;
    }
}

// " at line {line} column {column}": lines counted from 1, columns in
// characters from 1, at the byte where the failure was met.
std::string with_position(std::string cause, std::string_view doc, std::size_t at) {
    at = std::min(at, doc.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (doc[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < at; ++i) {
        if ((static_cast<unsigned char>(doc[i]) & 0xC0) != 0x80) ++column;
    }
    cause += " at line ";
    cause += std::to_string(line);
    cause += " column ";
    cause += std::to_string(column);
    return cause;
}

}  // namespace

boost::system::result<StartParams, std::string> decode_start_params(std::string_view bytes) {
    json::parse_options options;  // strict RFC 8259: no comments, no trailing commas, valid UTF-8 only
    options.max_depth = max_nesting;
    json::basic_parser<StartParamsHandler> parser(options);
    json::error_code ec;
    const char* data = bytes.empty() ? "" : bytes.data();
    const std::size_t used = parser.write_some(false, data, bytes.size(), ec);
    const StartParamsHandler& h = parser.handler();
    if (ec) {
        if (h.failure().empty()) {
            return {boost::system::in_place_error,
                    with_position(syntax_message(bytes, used, ec, h.scalars()), bytes, used)};
        }
        const std::size_t at = h.failure_at_separator() ? scan_prefix(bytes.substr(0, used)).last_separator_at : used;
        return {boost::system::in_place_error, with_position(h.failure(), bytes, at)};
    }
    // The parser stops after the document and the white space that follows it.
    if (used < bytes.size()) return {boost::system::in_place_error, with_position("trailing characters", bytes, used)};
    return std::move(parser.handler()).take();
}

boost::system::result<StartParams, Reply> read_start_document(std::string_view body) {
    auto params = decode_start_params(body);
    if (!params)
        return {boost::system::in_place_error, text_reply(400, "Request body deserialize error: " + params.error())};
    return std::move(*params);
}

platform::LaunchCommand launch_command(const StartParams& params) {
    platform::LaunchCommand command;
    command.arguments.push_back(params.arg);
    if (params.ipc_auth && !params.ipc_auth->empty()) command.arguments.push_back(*params.ipc_auth);
    command.safe_paths = params.home_dir;
    return command;
}

}  // namespace helper::hub
