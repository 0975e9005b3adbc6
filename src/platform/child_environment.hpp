#pragma once

// The core's environment, built as a new list from the helper's own; the
// helper's environment itself is never changed. Pure code, tested everywhere.

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helper::platform {

// How variable names compare: exactly (POSIX) or without regard to ASCII
// letter case (Windows).
enum class NameCase { exact, ignored };

namespace detail {

template <class Char>
Char fold(Char c, NameCase nc) {
    return nc == NameCase::ignored && c >= Char('a') && c <= Char('z') ? Char(c - Char('a') + Char('A')) : c;
}

// The name of a NAME=value entry. Windows keeps hidden entries like
// "=C:=C:\dir" whose name starts with '=', so the search starts after it.
template <class Char>
std::basic_string_view<Char> entry_name(std::basic_string_view<Char> entry) {
    return entry.substr(0, entry.find(Char('='), 1));
}

template <class Char>
int compare_names(std::basic_string_view<Char> a, std::basic_string_view<Char> b, NameCase nc) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Char x = fold(a[i], nc), y = fold(b[i], nc);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace detail

// `current` ("NAME=value" entries, in order) with every variable named in
// `removed` left out and, when `value` is given, `name` set to it: the first
// entry of that name is replaced in place and later ones dropped, or a new
// entry is added (in sorted position under NameCase::ignored, where Windows
// keeps its block sorted; at the end otherwise).
template <class Char>
std::vector<std::basic_string<Char>> child_environment(const std::vector<std::basic_string<Char>>& current,
                                                       std::basic_string_view<Char> name,
                                                       const std::optional<std::basic_string<Char>>& value,
                                                       std::initializer_list<std::basic_string_view<Char>> removed,
                                                       NameCase nc) {
    using View = std::basic_string_view<Char>;
    std::basic_string<Char> assignment;
    if (value) {
        assignment.assign(name);
        assignment += Char('=');
        assignment += *value;
    }
    std::vector<std::basic_string<Char>> env;
    env.reserve(current.size() + 1);
    bool placed = !value.has_value();
    for (const auto& entry : current) {
        const View entry_name = detail::entry_name(View(entry));
        if (std::any_of(removed.begin(), removed.end(),
                        [&](View r) { return detail::compare_names(entry_name, r, nc) == 0; }))
            continue;
        if (value && detail::compare_names(entry_name, name, nc) == 0) {
            if (!placed) env.push_back(assignment);
            placed = true;
            continue;
        }
        env.push_back(entry);
    }
    if (!placed) {
        auto at = env.end();
        if (nc == NameCase::ignored)
            at = std::find_if(env.begin(), env.end(), [&](const auto& e) {
                return !e.empty() && e[0] != Char('=') &&
                       detail::compare_names(detail::entry_name(View(e)), name, nc) > 0;
            });
        env.insert(at, assignment);
    }
    return env;
}

}  // namespace helper::platform
