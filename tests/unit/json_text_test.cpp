#include "service/hub/core/json_text.hpp"
#include "service/hub/api/status_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using helper::hub::append_json_string;
using helper::hub::JsonWriter;

std::string as_json(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

TEST(JsonString, EscapesEveryControlCharacterAndTheLineSeparators) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    for (const Case c : {
             Case{"plain /path", R"("plain /path")"},
             {"\"\\", R"("\"\\")"},
             {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
             {std::string_view("\0\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
             {"\x7f", R"("\u007f")"},
             {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u0080\u0085\u009f")"},
             {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
             // Neighbours of the escaped ones stay as they are.
             {" ~\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9", "\" ~\xc2\xa0\xe2\x80\xa7\xe2\x80\xaa\xc3\xa9\""},
             // Ill-formed UTF-8 reads as U+FFFD, one per maximal subpart; what is around it is kept.
             {"a\xff"
              "b\xc2",
              "\"a\xef\xbf\xbd"
              "b\xef\xbf\xbd\""},
             {"\xe2\x80\n", "\"\xef\xbf\xbd\\n\""},
         }) {
        EXPECT_EQ(as_json(c.text), c.written) << testing::PrintToString(std::string(c.text));
    }
}

TEST(JsonString, NoByteOfTheResultIsARawControlCharacter) {
    std::string every;
    for (int b = 0; b < 0x80; ++b) every.push_back(static_cast<char>(b));
    for (int b = 0x80; b < 0xa0; ++b) every += std::string{'\xc2', static_cast<char>(b)};
    const std::string out = as_json(every);
    for (const char c : out) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
    EXPECT_EQ(out.find("\xc2\x80"), std::string::npos);
    EXPECT_LE(out.size(), 2 + helper::hub::json_escape_growth * every.size());
}

TEST(JsonWriter, PlacesCommasAndColonsInNestedValues) {
    std::string out;
    JsonWriter json(out);
    json.begin_object().key("a").number(std::uint64_t{1}).key("b").begin_array();
    json.number(std::int64_t{-2}).null().begin_object().end_object().begin_array().end_array().string("x");
    json.end_array().key("c").optional(std::optional<int>()).key("d").optional(std::optional<int>(7));
    json.end_object();
    EXPECT_EQ(out, R"({"a":1,"b":[-2,null,{},[],"x"],"c":null,"d":7})");
}

}  // namespace
