#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace helper::hub {

bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends `bytes` to `out` with every ill-formed sequence replaced by U+FFFD,
// one per maximal subpart (the Unicode substitution practice that decoders share).
void append_utf8_repaired(std::string& out, std::string_view bytes);

// Assembles the lines of a byte stream fed in blocks of any size. Only LF ends
// a line; the LF and then one CR before it are removed, a trailing CR of an
// unterminated last line stays. Every line handed out is valid UTF-8.
//
// A line longer than `max_line_bytes` is handed out in pieces of at most that
// many input bytes, cut only where no UTF-8 sequence (and no ill-formed
// subpart) is split, so no byte is lost and the pieces read back as the line.
class LineSplitter {
public:
    static constexpr std::size_t max_line_bytes = std::size_t{128} * 1024;

    // Calls `sink(std::string_view)` for every line that `block` completes.
    // The view is valid only during the call.
    template <class Sink>
    void feed(std::string_view block, Sink&& sink) {
        while (!block.empty()) {
            const void* lf = std::memchr(block.data(), '\n', block.size());
            if (lf == nullptr) {
                append(block, sink);
                return;
            }
            const auto n = static_cast<std::size_t>(static_cast<const char*>(lf) - block.data());
            if (line_.empty() && n <= max_line_bytes) {
                // The whole line is in the block: hand it out without a copy.
                std::string_view text = block.substr(0, n);
                if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
                deliver(text, sink);
            } else {
                append(block.substr(0, n), sink);
                end_line(true, sink);
            }
            block.remove_prefix(n + 1);
        }
    }

    // End of the stream: hands out a last line that had no LF, if any.
    template <class Sink>
    void finish(Sink&& sink) {
        if (!line_.empty()) end_line(false, sink);
    }

private:
    template <class Sink>
    void append(std::string_view run, Sink& sink) {
        // Up to one byte more than the bound is kept: it may be the CR of a CR LF.
        constexpr std::size_t room = max_line_bytes + 1;
        while (!run.empty()) {
            if (line_.size() == room) split(sink);  // more follows: the line is too long
            const std::size_t take = std::min(run.size(), room - line_.size());
            line_.append(run.data(), take);
            run.remove_prefix(take);
        }
    }

    template <class Sink>
    void end_line(bool had_lf, Sink& sink) {
        const bool strip_cr = had_lf && !line_.empty() && line_.back() == '\r';
        if (line_.size() > max_line_bytes + (strip_cr ? 1 : 0)) split(sink);
        std::string_view text = line_;
        if (strip_cr) text.remove_suffix(1);
        deliver(text, sink);
        line_.clear();
    }

    template <class Sink>
    void split(Sink& sink) {
        const std::size_t cut = split_point();
        deliver(std::string_view(line_).substr(0, cut), sink);
        line_.erase(0, cut);
    }

    template <class Sink>
    void deliver(std::string_view text, Sink& sink) {
        if (is_valid_utf8(text)) {
            sink(text);
            return;
        }
        repaired_.clear();
        append_utf8_repaired(repaired_, text);
        sink(std::string_view(repaired_));
    }

    std::size_t split_point() const noexcept;

    std::string line_;      // bytes of the line not yet handed out
    std::string repaired_;  // scratch for a line that needed U+FFFD
};

}  // namespace helper::hub
