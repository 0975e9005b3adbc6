#include "platform/visible_text.hpp"

#include <cstdint>
#include <vector>

namespace helper::platform {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_byte_escape(std::string& out, std::uint8_t b) {
    out += "\\x";
    out += hex_digits[b >> 4];
    out += hex_digits[b & 0xf];
}

void append_code_point_escape(std::string& out, std::uint32_t cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex_digits[(cp >> shift) & 0xf];
}

// The length of the valid UTF-8 sequence at the start of `s` (overlong forms,
// surrogates and code points above U+10FFFF are not valid), 0 when there is
// none; its code point in `cp`.
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t n = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if (lead >= 0xc2 && lead <= 0xdf) n = 2, min = 0x80, cp = lead & 0x1f;
    else if (lead >= 0xe0 && lead <= 0xef) n = 3, min = 0x800, cp = lead & 0x0f;
    else if (lead >= 0xf0 && lead <= 0xf4) n = 4, min = 0x10000, cp = lead & 0x07;
    else return 0;
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i) & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

}  // namespace

std::string visible_text(std::string_view text, std::string_view also) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence(text, cp);
        if (n == 0) {
            append_byte_escape(out, static_cast<std::uint8_t>(text.front()));
            text.remove_prefix(1);
            continue;
        }
        if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (cp < 0x20 || cp == 0x7f || (cp < 0x80 && also.find(static_cast<char>(cp)) != std::string_view::npos))
            append_byte_escape(out, static_cast<std::uint8_t>(cp));
        else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) append_code_point_escape(out, cp);
        else out.append(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

std::string cut_middle(std::string_view text, std::size_t max_chars) {
    static constexpr std::string_view elision = "...";
    // Where each character starts: a byte that does not continue a valid
    // sequence starts one of its own.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(at);
        std::uint32_t cp = 0;
        const std::size_t n = utf8_sequence(text.substr(at), cp);
        at += n == 0 ? 1 : n;
    }
    if (starts.size() <= max_chars) return std::string(text);
    if (max_chars <= elision.size()) return std::string(elision.substr(0, max_chars));
    const std::size_t keep = max_chars - elision.size();
    const std::size_t head = (keep + 1) / 2;
    const std::size_t tail = keep - head;
    std::string out(text.substr(0, starts[head]));
    out += elision;
    out += text.substr(tail == 0 ? text.size() : starts[starts.size() - tail]);
    return out;
}

}  // namespace helper::platform
