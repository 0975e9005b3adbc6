#pragma once

// The Windows command-line convention that CommandLineToArgvW and the C
// runtime reverse. Pure code, so it is tested on every platform.

#include <string>
#include <string_view>

namespace helper::platform {

// Appends `arg` so that the parser yields it back unchanged: an argument that
// is empty or holds white space or a double quote is enclosed in quotes; inside
// quotes, n backslashes before a quote become 2n+1 and the quote, n before the
// closing quote become 2n; any other backslash stays as it is.
template <class Char>
void append_quoted_argument(std::basic_string<Char>& out, std::basic_string_view<Char> arg) {
    constexpr Char special[] = {Char(' '), Char('\t'), Char('\n'), Char('\v'), Char('"')};
    if (!arg.empty() && arg.find_first_of(std::basic_string_view<Char>(special, std::size(special))) ==
                            std::basic_string_view<Char>::npos) {
        out += arg;
        return;
    }
    out += Char('"');
    std::size_t backslashes = 0;
    for (const Char c : arg) {
        if (c == Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == Char('"')) backslashes = 2 * backslashes + 1;
        out.append(backslashes, Char('\\'));
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, Char('\\'));
    out += Char('"');
}

// The program in quotes (argv[0] is read up to the next quote, without
// escapes), then each argument after one blank.
template <class Char>
std::basic_string<Char> windows_command_line(std::basic_string_view<Char> program, const auto& arguments) {
    std::basic_string<Char> line;
    line += Char('"');
    line += program;
    line += Char('"');
    for (const auto& arg : arguments) {
        line += Char(' ');
        append_quoted_argument(line, std::basic_string_view<Char>(arg));
    }
    return line;
}

}  // namespace helper::platform
