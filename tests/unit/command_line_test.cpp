#include "platform/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using helper::platform::append_quoted_argument;
using helper::platform::windows_command_line;

std::string encode(std::string_view arg) {
    std::string out;
    append_quoted_argument(out, arg);
    return out;
}

// The argument rules of CommandLineToArgvW and the C runtime for the part
// after the program name: what the core will make of our command line.
std::vector<std::string> parse_arguments(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) return args;
        std::string arg;
        bool in_quotes = false;
        while (i < line.size() && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
            if (i < line.size() && line[i] == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) arg += '"';
                else in_quotes = !in_quotes;
                ++i;
            } else {
                arg.append(backslashes, '\\');
                if (i < line.size() && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
}

TEST(CommandLineQuoting, KnownVectors) {
    const struct {
        std::string arg, encoded;
    } cases[] = {
        {"", R"("")"},
        {"plain", "plain"},
        {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},
        {R"(ab"c)", R"("ab\"c")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a b\\)", R"("a b\\\\")"},
        {R"(\\server\share\)", R"(\\server\share\)"},
        {"tab\there", "\"tab\there\""},
        {R"(trailing\)", R"(trailing\)"},
        {R"(")", R"("\"")"},
        {R"(\")", R"("\\\"")"},
        {" ", R"(" ")"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode(c.arg), c.encoded) << "argument: " << c.arg;
}

TEST(CommandLineQuoting, EveryArgumentComesBackUnchanged) {
    const std::vector<std::string> args = {
        "", "a b", R"(a"b)", R"(a\)", R"(a b\)", R"(a\\b c)", R"(\\")", R"(""")", " lead", "trail ",
        "two  blanks", R"(\\\)", "mixed\t\"quote\" and \\\\\"", "utf-8 \xc3\xa9", "semi;colon", "--flag=1",
    };
    for (const auto& a : args) {
        std::string line;
        append_quoted_argument(line, std::string_view(a));
        const auto back = parse_arguments(line);
        ASSERT_EQ(back.size(), 1u) << "line: " << line;
        EXPECT_EQ(back[0], a) << "line: " << line;
    }
    const std::string line = windows_command_line<char>(R"(C:\core dir\core.exe)", args);
    const std::string program = R"("C:\core dir\core.exe")";
    ASSERT_EQ(line.substr(0, program.size() + 1), program + " ");
    EXPECT_EQ(parse_arguments(std::string_view(line).substr(program.size())), args);
}

TEST(CommandLineQuoting, WideStringsFollowTheSameRules) {
    std::wstring out;
    append_quoted_argument(out, std::wstring_view(LR"(C:\Program Files\x\)"));
    EXPECT_EQ(out, LR"("C:\Program Files\x\\")");
}

}  // namespace
