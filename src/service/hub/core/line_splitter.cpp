#include "service/hub/core/line_splitter.hpp"

#include <cstdint>

namespace helper::hub {
namespace {

using Byte = unsigned char;

constexpr bool is_continuation(Byte b) noexcept { return (b & 0xC0) == 0x80; }

struct Sequence {
    std::size_t length;  // of the well-formed sequence, or of the maximal ill-formed subpart
    bool valid;
};

// Decodes the non-ASCII sequence that starts at `p` (Unicode table 3-7).
Sequence scan_sequence(const Byte* p, const Byte* end) noexcept {
    const Byte lead = *p;
    std::size_t trail;
    Byte lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        trail = 1;
    } else if (lead == 0xE0) {
        trail = 2, lo = 0xA0;  // no overlongs
    } else if (lead == 0xED) {
        trail = 2, hi = 0x9F;  // no surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        trail = 2;
    } else if (lead == 0xF0) {
        trail = 3, lo = 0x90;  // no overlongs
    } else if (lead == 0xF4) {
        trail = 3, hi = 0x8F;  // nothing above U+10FFFF
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        trail = 3;
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i <= trail; ++i) {
        if (p + i == end || p[i] < lo || p[i] > hi) return {i, false};
        lo = 0x80, hi = 0xBF;
    }
    return {trail + 1, true};
}

const Byte* skip_ascii(const Byte* p, const Byte* end) noexcept {
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if ((word & 0x8080808080808080u) != 0) break;
        p += 8;
    }
    while (p != end && *p < 0x80) ++p;
    return p;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    auto p = reinterpret_cast<const Byte*>(bytes.data());
    const auto end = p + bytes.size();
    while ((p = skip_ascii(p, end)) != end) {
        const Sequence s = scan_sequence(p, end);
        if (!s.valid) return false;
        p += s.length;
    }
    return true;
}

void append_utf8_repaired(std::string& out, std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    out.reserve(out.size() + bytes.size());
    const auto begin = reinterpret_cast<const Byte*>(bytes.data());
    const auto end = begin + bytes.size();
    const Byte* copied = begin;  // everything before this is already in `out`
    const Byte* p = begin;
    while ((p = skip_ascii(p, end)) != end) {
        const Sequence s = scan_sequence(p, end);
        if (!s.valid) {
            out.append(bytes.data() + (copied - begin), static_cast<std::size_t>(p - copied));
            out.append(replacement);
            copied = p + s.length;
        }
        p += s.length;
    }
    out.append(bytes.data() + (copied - begin), static_cast<std::size_t>(end - copied));
}

std::size_t LineSplitter::split_point() const noexcept {
    // A sequence or ill-formed subpart is one lead byte and at most three
    // continuation bytes, so cutting before any other byte splits none. If the
    // three bytes before the bound are continuation bytes too, no lead byte is
    // near enough for anything to span the cut at the bound.
    for (std::size_t cut = max_line_bytes; cut + 3 >= max_line_bytes; --cut)
        if (!is_continuation(static_cast<Byte>(line_[cut]))) return cut;
    return max_line_bytes;
}

}  // namespace helper::hub
