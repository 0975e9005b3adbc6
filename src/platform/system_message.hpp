#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace helper::platform {

// A system message text as one line of ours. FormatMessage ends its texts
// with CR LF and, asked to ignore inserts, leaves placeholders such as the
// "%1" of "%1 is not a valid Win32 application." in them: each becomes
// `insert` (capitalised at the start of the text), "%%" a percent sign, and
// the line breaks of "%n" or of the text itself a blank.
inline std::string tidy_system_message(std::string_view text, std::string_view insert = "the program") {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next >= '1' && next <= '9') {
                while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
                // An insert may carry a printf format: "%1!s!".
                if (i + 1 < text.size() && text[i + 1] == '!') {
                    const auto end = text.find('!', i + 2);
                    if (end != std::string_view::npos) i = end;
                }
                std::string filled(insert);
                if (out.empty() && !filled.empty())
                    filled[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(filled[0])));
                out += filled;
                continue;
            }
            if (next == '%' || next == 'n' || next == 'r' || next == '0') {
                ++i;
                if (next == '%') out += '%';
                if (next == 'n' || next == 'r') out += ' ';
                if (next == '0') break;  // "%0": the text ends here, without a line break
                continue;
            }
        }
        out += (c == '\r' || c == '\n') ? ' ' : c;
    }
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    // Line breaks inside a text leave runs of blanks.
    std::string single;
    for (char c : out)
        if (!(c == ' ' && !single.empty() && single.back() == ' ')) single += c;
    return single;
}

}  // namespace helper::platform
