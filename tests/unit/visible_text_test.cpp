#include "platform/visible_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using helper::platform::cut_middle;
using helper::platform::visible_text;

TEST(VisibleText, EscapesWhatCouldStartALineOrReachATerminalAndKeepsValidText) {
    struct Case {
        std::string given;
        std::string shown;
    } cases[] = {
        {"plain /opt/core", "plain /opt/core"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"C1 \xc2\x85 and \xc2\x9b", "C1 \\u0085 and \\u009b"},
        {"line sep \xe2\x80\xa8 para \xe2\x80\xa9", "line sep \\u2028 para \\u2029"},
        {"kept: \xc2\xa0 \xc3\xbc \xe2\x80\x94 \xe4\xb8\x8a \xf0\x9f\x98\x80",
         "kept: \xc2\xa0 \xc3\xbc \xe2\x80\x94 \xe4\xb8\x8a \xf0\x9f\x98\x80"},
        {"C:\\Program Files\\x\\n", "C:\\Program Files\\x\\n"},  // a backslash stays
        {"bad \xff\xfe", "bad \\xff\\xfe"},
        {"lone continuation \x85", "lone continuation \\x85"},
        {"overlong \xc0\xaf slash", "overlong \\xc0\\xaf slash"},
        {"overlong \xe0\x80\x8a lf", "overlong \\xe0\\x80\\x8a lf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"above U+10FFFF \xf4\x90\x80\x80", "above U+10FFFF \\xf4\\x90\\x80\\x80"},
        {"cut short \xe4\xb8", "cut short \\xe4\\xb8"},
        {"cut short then lf \xe4\n", "cut short then lf \\xe4\\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(visible_text(c.given), c.shown) << c.shown;
}

TEST(VisibleText, EscapesTheCharactersAskedForToo) {
    EXPECT_EQ(visible_text("100% %1 %%1 %n", "%"), "100\\x25 \\x251 \\x25\\x251 \\x25n");
    EXPECT_EQ(visible_text("100%"), "100%");
}

TEST(CutMiddle, KeepsBothEndsAndNeverSplitsACharacter) {
    const std::string u = "\xc3\xbc";  // two bytes, one character
    struct Case {
        std::string given;
        std::size_t max;
        std::string want;
    } cases[] = {
        {"", 10, ""},
        {"0123456789", 10, "0123456789"},
        {"0123456789a", 10, "0123...89a"},
        {"0123456789ab", 9, "012...9ab"},
        {u + u + u + u + u + u + u + u + u + u + u, 10, u + u + u + u + "..." + u + u + u},
        {"ab\xff\xff\xff\xff\xff"
         "cd",
         8, "ab\xff...cd"},
        {"abcdef", 4, "a..."},
        {"abcdef", 3, "..."},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_middle(c.given, c.max), c.want) << c.given << " to " << c.max;
}

}  // namespace
