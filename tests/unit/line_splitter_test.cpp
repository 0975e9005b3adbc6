/*
 * Checks how a byte stream becomes lines of valid UTF-8: where a line ends, what replaces broken
 * bytes, and how a line beyond the size bound is cut. The split helper drives a fresh splitter per
 * call, feeding blocks through a sink and then ending the stream, so a last line without LF is
 * reported too. The table runs short inputs at several block sizes, while the tests around the
 * bound build their input from max_line_bytes. The last test calls the validity and repair
 * functions directly.
 */
#include "service/hub/core/line_splitter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using helper::hub::LineSplitter;
using Lines = std::vector<std::string>;

// The tests need this to be at least 100000, or the hundred-thousand-byte line would be cut, and
// below 280000, or the 70000 four-byte characters would fit in one piece.
constexpr std::size_t bound = LineSplitter::max_line_bytes;
const std::string fffd = "\xEF\xBF\xBD";

// Feeds `input` in blocks of `block` bytes (0: all at once) and ends the stream.
Lines split(std::string_view input, std::size_t block = 0) {
    LineSplitter splitter;
    Lines lines;
    const auto sink = [&](std::string_view line) { lines.emplace_back(line); };
    // One more than the size keeps the step above zero for empty input, which then feeds nothing
    // and reaches only finish().
    if (block == 0) block = input.size() + 1;
    for (std::size_t at = 0; at < input.size(); at += block) splitter.feed(input.substr(at, block), sink);
    splitter.finish(sink);
    return lines;
}

std::string repeat(std::string_view unit, std::size_t times) {
    std::string s;
    for (std::size_t i = 0; i < times; ++i) s += unit;
    return s;
}

struct Case {
    const char* name;
    std::string input;
    Lines lines;
};

// Every case must come out the same however the stream is cut into blocks.
TEST(LineSplitter, Table) {
    // In the maximal subparts case F1 80 80 is one truncated sequence and gives one U+FFFD, E1 80
    // gives another and C2 a third, while stray continuation bytes count singly, so 80 BF gives
    // two. That literal is broken up because b, c and d are hex digits and would be read as part
    // of the escape before them.
    const std::vector<Case> cases = {
        {"CR LF", "abc\r\n", {"abc"}},
        {"CR CR LF loses one CR", "abc\r\r\n", {"abc\r"}},
        {"CR inside stays", "a\rb\n", {"a\rb"}},
        {"lone LF is an empty line", "\n", {""}},
        {"CR LF alone is an empty line", "\r\n", {""}},
        {"empty lines between", "a\n\n\nb\n", {"a", "", "", "b"}},
        {"tail without LF", "one\ntail", {"one", "tail"}},
        {"tail CR stays", "tail\r", {"tail\r"}},
        {"lone CR", "\r", {"\r"}},
        {"nothing", "", {}},
        {"valid multibyte kept", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\n",
         {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"}},
        {"lone FF", "\xFF\n", {fffd}},
        {"FF before CR LF", "x\xFF\r\n", {"x" + fffd}},
        {"truncated sequence then ASCII", "a\xE2\x82z\n", {"a" + fffd + "z"}},
        {"truncated sequence before LF", "a\xE2\x82\nb\n", {"a" + fffd, "b"}},
        {"truncated sequence at the end", "x\xF0\x9F\x98", {"x" + fffd}},
        {"lone continuation bytes", "\x80\xBF\n", {fffd + fffd}},
        {"overlong two bytes", "\xC0\xAF\n", {fffd + fffd}},
        {"overlong three bytes", "\xE0\x80\xAF\n", {fffd + fffd + fffd}},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF\n", {fffd + fffd + fffd + fffd}},
        {"surrogate", "\xED\xA0\x80\n", {fffd + fffd + fffd}},
        {"above U+10FFFF", "\xF4\x90\x80\x80\n", {fffd + fffd + fffd + fffd}},
        {"F5 and above", "\xF5\xFE\n", {fffd + fffd}},
        {"maximal subparts", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d\n",
         {"a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"}},
        {"bad byte mid-line, more lines after", "one\ntw\xFFo\nthree\n\xC3\n\xC3\xA9\n",
         {"one", "tw" + fffd + "o", "three", fffd, "\xC3\xA9"}},
        {"bad byte after a long ASCII run", repeat("x", 21) + "\xFF" + repeat("y", 17) + "\n",
         {repeat("x", 21) + fffd + repeat("y", 17)}},
    };
    // Blocks of one byte cut inside every CR LF and every multibyte sequence, so an unfinished one
    // has to be carried from one feed to the next.
    for (const Case& c : cases)
        for (std::size_t block : {0, 1, 2, 3, 5, 8})
            EXPECT_EQ(split(c.input, block), c.lines) << c.name << ", blocks of " << block;
}

TEST(LineSplitter, LineOfHundredThousandBytesIsOneLine) {
    const std::string line = repeat("0123456789", 10000);
    for (std::size_t block : {0, 1, 8192}) {
        const Lines lines = split(line + "\r\n" + "next\n", block);
        ASSERT_EQ(lines.size(), 2u) << "blocks of " << block;
        EXPECT_EQ(lines[0], line);
        EXPECT_EQ(lines[1], "next");
    }
}

TEST(LineSplitter, LineAtTheBoundStaysWhole) {
    const std::string line(bound, 'x');
    EXPECT_EQ(split(line + "\n", 8192), (Lines{line}));
    EXPECT_EQ(split(line + "\r\n", 8192), (Lines{line}));
    EXPECT_EQ(split(line, 8192), (Lines{line}));
    // Before an LF the CR is dropped and the line fits, but at the end of the stream it belongs to
    // the line, which is then one byte over the bound.
    EXPECT_EQ(split(line + "\r", 8192), (Lines{line, "\r"}));
}

// A longer line comes out in pieces of at most the bound that read back as the
// line: no byte lost, no UTF-8 sequence cut (a cut one would come back as U+FFFD).
TEST(LineSplitter, LongerLineIsSplitWithoutLoss) {
    const std::vector<std::pair<const char*, std::string>> lines = {
        {"one byte over", std::string(bound + 1, 'x')},
        {"three-byte characters", repeat("\xE2\x82\xAC", 100000)},
        {"four-byte characters", repeat("\xF0\x9F\x98\x80", 70000)},
        {"sequence across the bound", std::string(bound - 1, 'a') + "\xE2\x82\xAC" + "z"},
        {"CR at the bound", std::string(bound, 'a') + "\rz"},
    };
    for (const auto& [name, line] : lines)
        for (const char* end : {"\n", "\r\n", ""}) {
            const Lines pieces = split(line + end, 8192);
            std::string joined;
            for (const std::string& p : pieces) {
                EXPECT_LE(p.size(), bound) << name;
                // The joined text cannot reveal an empty piece, so it is ruled out here.
                EXPECT_NE(p, "") << name;
                joined += p;
            }
            EXPECT_EQ(joined, line) << name << ", ending of " << std::strlen(end) << " bytes";
            EXPECT_GE(pieces.size(), 2u) << name;
        }
}

TEST(LineSplitter, SplitPiecesRepairLikeTheWholeLine) {
    // A truncated sequence right at the bound is one subpart, one U+FFFD.
    const std::string head(bound - 1, 'a');
    // E2 starts on the last byte that fits and 82 falls beyond it, so the first piece ends one
    // byte short of the bound and the repair opens the second.
    EXPECT_EQ(split(head + "\xE2\x82" + "z\n", 8192), (Lines{head, fffd + "z"}));
    // Stray continuation bytes stay one U+FFFD each, wherever the cut falls.
    const Lines pieces = split(std::string(bound - 2, 'a') + repeat("\x80", 8) + "\n", 8192);
    std::string joined;
    for (const std::string& p : pieces) joined += p;
    EXPECT_EQ(joined, std::string(bound - 2, 'a') + repeat(fffd, 8));
}

TEST(Utf8, ValidityMatchesRepair) {
    for (std::string_view s : {"", "plain", "\xC3\xA9", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "0123456789abcdef\xF0\x9F\x98\x80"}) {
        EXPECT_TRUE(helper::hub::is_valid_utf8(s)) << s;
        // The prefix shows that repair appends and leaves earlier content alone.
        std::string out = "prefix:";
        helper::hub::append_utf8_repaired(out, s);
        EXPECT_EQ(out, "prefix:" + std::string(s));
    }
    // Invalid in turn: a byte that never occurs, a stray continuation after 16 ASCII bytes, an
    // overlong form, a surrogate, a value above U+10FFFF and a truncated sequence.
    for (std::string_view s : {"\xFF", "0123456789abcdef\x80", "\xE0\x9F\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xC2"})
        EXPECT_FALSE(helper::hub::is_valid_utf8(s)) << s;
}

}  // namespace
