#include "service/hub/api/start_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using helper::hub::decode_start_params;
using helper::hub::launch_command;
using helper::hub::StartParams;
using namespace std::string_literals;

struct Decodes {
    std::string doc;
    // Listed as path, arg, home_dir, ipc_auth, which is also the order of the array form.
    StartParams want;
};

TEST(DecodeStartParams, AcceptsBothForms) {
    const std::vector<Decodes> cases = {
        // object form
        {R"({"path":"p","arg":"a"})", {"p", "a", std::nullopt, std::nullopt}},
        {R"({"path":"p","arg":"","home_dir":null,"ipc_auth":""})", {"p", "", std::nullopt, ""}},
        {R"({"ipc_auth":"i","home_dir":"h","arg":"a","path":"p"})", {"p", "a", "h", "i"}},
        {R"({"path":"p","x":{"y":[1,2.5,{"z":null}],"w":true},"Path":5,"arg":"a","n":-1e3})", {"p", "a", {}, {}}},
        {R"({"p\u0061th":"\u00e9\n\"\\\/","arg":"\ud83d\ude00"})", {"\u00e9\n\"\\/", "\U0001F600", {}, {}}},
        {" \t\r\n{\"path\":\"p\",\"arg\":\"a\"}\n", {"p", "a", {}, {}}},
        {R"({"path":"日本","arg":"a b"})", {"日本", "a b", {}, {}}},
        {"{\"path\":\"a\\u0000b\",\"arg\":\"\"}", {"a\0b"s, "", {}, {}}},
        // array form
        {R"(["p","a",null])", {"p", "a", {}, {}}},
        {R"(["p","a","h"])", {"p", "a", "h", {}}},
        {R"(["p","a",null,null])", {"p", "a", {}, {}}},
        {R"(["p","a","h","i"])", {"p", "a", "h", "i"}},
    };
    for (const auto& c : cases) {
        auto got = decode_start_params(c.doc);
        // An ASSERT, since a failed result has no value for the comparison below to read.
        ASSERT_TRUE(got) << c.doc << " => " << got.error();
        EXPECT_EQ(*got, c.want) << c.doc;
    }
}

TEST(DecodeStartParams, LongEscapedTextsArriveWhole) {
    // Escaped strings and keys reach the decoder in pieces once they outgrow
    // the parser's buffer.
    std::string path;
    // Each turn adds two characters to the path and three to the document, as the quote needs a
    // backslash there. The decoded path must come to 10000 characters.
    std::string doc = R"({"path":")";
    for (int i = 0; i < 5000; ++i) {
        path += "x\"";
        doc += R"(x\")";
    }
    // Decodes to an unknown key of 9001 characters. Its value has to be skipped whole, so that the
    // arg after it is still read.
    std::string key = "\\u0061" + std::string(9000, 'k');
    doc += R"(",")" + key + R"(":1,"arg":"a"})";
    auto got = decode_start_params(doc);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path, path);
    EXPECT_EQ(got->arg, "a");
}

struct Fails {
    std::string doc;
    std::string cause;
};

// Each text must fail with exactly its cause. A text that decodes ends the loop, because there is
// no error to read then; a wrong cause is just recorded and the next case runs.
void expect_causes(const std::vector<Fails>& cases) {
    for (const auto& c : cases) {
        auto got = decode_start_params(c.doc);
        ASSERT_FALSE(got) << c.doc << " decoded";
        EXPECT_EQ(got.error(), c.cause) << c.doc;
    }
}

// A missing field is known only at the closing brace and is reported there, path before arg. A
// duplicate is reported at the end of the repeated key: with "path":"p" before it, the second
// "path" takes columns 13 to 18. A null counts as a first occurrence, even for an optional field.
TEST(DecodeStartParams, MissingAndDuplicateFields) {
    expect_causes({
        {"{}", "missing field `path` at line 1 column 2"},
        {R"({"arg":"a"})", "missing field `path` at line 1 column 11"},
        {R"({"path":"p"})", "missing field `arg` at line 1 column 12"},
        {R"({"Path":"p","arg":"a"})", "missing field `path` at line 1 column 22"},
        {R"({"path":"p","path":"p","arg":"a"})", "duplicate field `path` at line 1 column 18"},
        {R"({"home_dir":null,"home_dir":"h"})", "duplicate field `home_dir` at line 1 column 27"},
        {R"({"path":"p","arg":"a","ipc_auth":null,"ipc_auth":null})", "duplicate field `ipc_auth` at line 1 column 48"},
        // at the key: the broken value after it is never read
        {R"({"arg":"a","arg":})", "duplicate field `arg` at line 1 column 16"},
        // a member that fails earlier in the document wins
        {R"({"path":"p","arg":5,"path":"p"})", "invalid type: integer `5`, expected a string at line 1 column 20"},
    });
}

// The column depends on the kind of value. A number is reported one past its last character, so
// the 5 at column 9 gives 10. Null, booleans, maps and sequences are reported at their first
// character, and a string at its closing quote.
TEST(DecodeStartParams, WrongTypes) {
    // Numbers are quoted as they were written ("1.50", "1.5e3"). Strings are quoted with their
    // escapes put back and cut after 40 characters; the last text is 100 characters and two
    // quotes, hence column 102.
    expect_causes({
        {R"({"path":5,"arg":"a"})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"path":-12,"arg":"a"})", "invalid type: integer `-12`, expected a string at line 1 column 12"},
        {R"({"path":"p","arg":1.50})", "invalid type: floating point `1.50`, expected a string at line 1 column 23"},
        {R"({"path":null,"arg":"a"})", "invalid type: null, expected a string at line 1 column 9"},
        {R"({"path":"p","arg":null})", "invalid type: null, expected a string at line 1 column 19"},
        {R"({"path":true,"arg":"a"})", "invalid type: boolean `true`, expected a string at line 1 column 9"},
        {R"({"path":"p","arg":"a","home_dir":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 34"},
        {R"({"path":{},"arg":"a"})", "invalid type: map, expected a string at line 1 column 9"},
        {R"({"path":"p","arg":"a","ipc_auth":[]})", "invalid type: sequence, expected a string at line 1 column 34"},
        {R"([null,"a",null])", "invalid type: null, expected a string at line 1 column 2"},
        {R"(["p","a",7])", "invalid type: integer `7`, expected a string at line 1 column 11"},
        {R"("abc")", "invalid type: string \"abc\", expected struct StartParams at line 1 column 5"},
        {R"("a\"b\n")", "invalid type: string \"a\\\"b\\n\", expected struct StartParams at line 1 column 8"},
        {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 2"},
        {"1.5e3", "invalid type: floating point `1.5e3`, expected struct StartParams at line 1 column 6"},
        {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 1"},
        {"null", "invalid type: null, expected struct StartParams at line 1 column 1"},
        {'"' + std::string(100, 'x') + '"',
         "invalid type: string \"" + std::string(40, 'x') + "...\", expected struct StartParams at line 1 column 102"},
    });
}

// An array that is too short is reported at its closing bracket. The text names all four elements,
// although three are enough to decode. After four one-letter strings the next separator is at
// column 17; a comma directly before the bracket is reported as a trailing comma, at the bracket.
TEST(DecodeStartParams, ArrayLengths) {
    expect_causes({
        {"[]", "invalid length 0, expected struct StartParams with 4 elements at line 1 column 2"},
        {R"(["p"])", "invalid length 1, expected struct StartParams with 4 elements at line 1 column 5"},
        {R"(["p","a"])", "invalid length 2, expected struct StartParams with 4 elements at line 1 column 9"},
        // a fifth element is not part of the record: reported at its separator
        {R"(["p","a","h","i","x"])", "trailing characters at line 1 column 17"},
        {R"(["p","a","h","i",{"k":1}])", "trailing characters at line 1 column 17"},
        {R"(["p","a","h","i", 5])", "trailing characters at line 1 column 17"},
        {R"(["p","a","h","i",])", "trailing comma at line 1 column 18"},
        {R"(["p","a",])", "trailing comma at line 1 column 10"},
    });
}

TEST(DecodeStartParams, TheRestartMemberNamesAPolicy) {
    using helper::hub::RestartMode;
    const struct {
        std::string doc;
        RestartMode want;
    } cases[] = {
        {R"({"path":"p","arg":"a"})", RestartMode::no},
        {R"({"path":"p","arg":"a","restart":null})", RestartMode::no},
        {R"({"path":"p","arg":"a","restart":"no"})", RestartMode::no},
        {R"({"restart":"on-failure","path":"p","arg":"a"})", RestartMode::on_failure},
        {R"({"path":"p","arg":"a","restart":"alw\u0061ys"})", RestartMode::always},
        // the array form has four elements: no place for it
        {R"(["p","a",null,null])", RestartMode::no},
    };
    for (const auto& c : cases) {
        auto got = decode_start_params(c.doc);
        ASSERT_TRUE(got) << c.doc << " => " << got.error();
        EXPECT_EQ(got->restart, c.want) << c.doc;
    }
    expect_causes({
        {R"({"path":"p","arg":"a","restart":"sometimes"})",
         "invalid value: string \"sometimes\", expected one of `no`, `on-failure`, `always` at line 1 column 43"},
        {R"({"path":"p","arg":"a","restart":"Always"})",
         "invalid value: string \"Always\", expected one of `no`, `on-failure`, `always` at line 1 column 40"},
        {R"({"path":"p","arg":"a","restart":""})",
         "invalid value: string \"\", expected one of `no`, `on-failure`, `always` at line 1 column 34"},
        {R"({"path":"p","arg":"a","restart":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 33"},
        {R"({"path":"p","arg":"a","restart":1})", "invalid type: integer `1`, expected a string at line 1 column 34"},
        {R"({"restart":"no","restart":"no","path":"p","arg":"a"})", "duplicate field `restart` at line 1 column 25"},
        // checked where it stands: before a missing field at the end
        {R"({"restart":"x"})",
         "invalid value: string \"x\", expected one of `no`, `on-failure`, `always` at line 1 column 14"},
    });
}

// The record is 22 characters long, so the first character after it is at column 23. Blanks and
// newlines are skipped and move the position on, while a comment or a NUL counts as further text.
TEST(DecodeStartParams, TextAfterTheRecord) {
    expect_causes({
        {R"({"path":"p","arg":"a"}x)", "trailing characters at line 1 column 23"},
        {R"({"path":"p","arg":"a"} {})", "trailing characters at line 1 column 24"},
        {"{\"path\":\"p\",\"arg\":\"a\"}\n\n  ]", "trailing characters at line 3 column 3"},
        {R"({"path":"p","arg":"a"}/* no comments */)", "trailing characters at line 1 column 23"},
        {std::string(R"({"path":"p","arg":"a"})") + '\0', "trailing characters at line 1 column 23"},
    });
}

TEST(DecodeStartParams, SyntaxErrors) {
    expect_causes({
        {"", "EOF while parsing a value at line 1 column 1"},
        {"  \n ", "EOF while parsing a value at line 2 column 2"},
        {"{", "EOF while parsing an object at line 1 column 2"},
        {R"({"path":)", "EOF while parsing a value at line 1 column 9"},
        {R"({"path":"p)", "EOF while parsing a string at line 1 column 11"},
        {R"(["p",)", "EOF while parsing a value at line 1 column 6"},
        {R"(["p")", "EOF while parsing a list at line 1 column 5"},
        {"tru", "EOF while parsing a value at line 1 column 4"},
        {R"({"path":"p","arg":"a",})", "trailing comma at line 1 column 23"},
        {R"({"x":[1,2,]})", "trailing comma at line 1 column 11"},
        {R"({"path" "p"})", "expected `:` at line 1 column 9"},
        {R"({"path":"p" "arg":"a"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"path":})", "expected value at line 1 column 9"},
        {R"({'path':"p"})", "key must be a string at line 1 column 2"},
        {R"({5:1})", "key must be a string at line 1 column 2"},
        {R"(/* c */{})", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {R"({"x":tru})", "invalid literal at line 1 column 6"},
        {R"({"x":[1,-]})", "invalid number at line 1 column 10"},
        {R"({"x":1.e5})", "invalid number at line 1 column 8"},
        {R"({"x":01})", "expected `,` or `}` at line 1 column 7"},
        {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded at line 1 column 133"},
    });
}

// A bad escape is reported at the character that breaks it, such as the G at column 14. A lone
// surrogate is found only from what follows its six characters, hence column 16, or 17 if a
// backslash comes next. Invalid UTF-8 is reported where its sequence begins, but a sequence cut
// off by the end of input counts as an unfinished string.
TEST(DecodeStartParams, BadStrings) {
    expect_causes({
        {"{\"path\":\"a\x01\"}", "control character in string at line 1 column 11"},
        {"{\"path\":\"a\tb\"}", "control character in string at line 1 column 11"},
        {R"({"path":"\x"})", "invalid escape at line 1 column 11"},
        {R"({"path":"\u12G4"})", "invalid unicode escape at line 1 column 14"},
        {R"({"path":"\uDC00"})", "lone surrogate in unicode escape at line 1 column 16"},
        {R"({"path":"\uD800"})", "lone surrogate in unicode escape at line 1 column 16"},
        {R"({"path":"\uD800\n"})", "lone surrogate in unicode escape at line 1 column 17"},
        // invalid UTF-8: a bad continuation, an overlong form, an encoded surrogate, a stray byte
        {"{\"path\":\"\xC3\x28\"}", "invalid UTF-8 in string at line 1 column 10"},
        {"{\"path\":\"\xC0\xAF\"}", "invalid UTF-8 in string at line 1 column 10"},
        {"{\"path\":\"ok\",\"arg\":\"\xED\xA0\x80\"}", "invalid UTF-8 in string at line 1 column 21"},
        {"{\"path\":\"\xFF\"}", "invalid UTF-8 in string at line 1 column 10"},
        {"{\"path\":\"\xC3", "EOF while parsing a string at line 1 column 11"},
        // columns count characters, not bytes
        {"{\"path\":\"日本\",\"arg\":5}", "invalid type: integer `5`, expected a string at line 1 column 21"},
    });
}

// arg is handed on as one argument, not split at its space, and is kept even when empty. ipc_auth
// is added as a second argument only if it isn't empty: "" adds nothing, a single space does.
// home_dir becomes safe_paths unchanged, so absent and empty stay distinct.
TEST(LaunchCommand, ArgumentsAndSafePathsFromTheRequest) {
    const struct {
        StartParams params;
        std::vector<std::string> arguments;
        std::optional<std::string> safe_paths;
    } cases[] = {
        {{"p", "a b", std::nullopt, std::nullopt}, {"a b"}, std::nullopt},
        {{"p", "", std::nullopt, ""}, {""}, std::nullopt},
        {{"p", "x", "", "key"}, {"x", "key"}, ""},
        {{"p", "x", "C:\\home", " "}, {"x", " "}, "C:\\home"},
    };
    for (const auto& c : cases) {
        const auto command = launch_command(c.params);
        EXPECT_EQ(command.arguments, c.arguments);
        EXPECT_EQ(command.safe_paths, c.safe_paths);
    }
}

}  // namespace
