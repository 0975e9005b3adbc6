#include "platform/child_environment.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using helper::platform::child_environment;
using helper::platform::NameCase;
using Env = std::vector<std::string>;

// The helper's environment, the SAFE_PATHS value of the request, and the core's environment.
struct EnvironmentCase {
    const char* what;
    Env current;
    std::optional<std::string> safe_paths;
    Env expected;
};

Env posix(const Env& current, std::optional<std::string> safe_paths) {
    return child_environment<char>(current, "SAFE_PATHS", safe_paths, {std::string_view("NOTIFY_SOCKET")},
                                   NameCase::exact);
}

Env windows(const Env& current, std::optional<std::string> safe_paths) {
    return child_environment<char>(current, "SAFE_PATHS", safe_paths, {}, NameCase::ignored);
}

TEST(ChildEnvironment, PosixRules) {
    const EnvironmentCase cases[] = {
        {"not given: unchanged", {"A=1", "B=2"}, std::nullopt, {"A=1", "B=2"}},
        {"not given keeps an inherited one", {"SAFE_PATHS=/x"}, std::nullopt, {"SAFE_PATHS=/x"}},
        {"given: added at the end", {"A=1"}, "/home/u", {"A=1", "SAFE_PATHS=/home/u"}},
        {"empty: defined and empty", {"A=1"}, "", {"A=1", "SAFE_PATHS="}},
        {"replaced in place", {"A=1", "SAFE_PATHS=old", "B=2"}, "new", {"A=1", "SAFE_PATHS=new", "B=2"}},
        {"duplicates collapse into one", {"SAFE_PATHS=a", "B=2", "SAFE_PATHS=b"}, "c", {"SAFE_PATHS=c", "B=2"}},
        {"other letter case is another name", {"safe_paths=low"}, "v", {"safe_paths=low", "SAFE_PATHS=v"}},
        {"prefix is another name", {"SAFE_PATHSX=1", "SAFE_PATH=2"}, "v", {"SAFE_PATHSX=1", "SAFE_PATH=2", "SAFE_PATHS=v"}},
        {"value kept byte for byte", {}, "a=b; c\xc3\xa9 ", {"SAFE_PATHS=a=b; c\xc3\xa9 "}},
        {"notify socket dropped", {"NOTIFY_SOCKET=/run/n", "A=1"}, std::nullopt, {"A=1"}},
        {"notify socket dropped with safe paths", {"NOTIFY_SOCKET=@n", "A=1"}, "v", {"A=1", "SAFE_PATHS=v"}},
        {"entry without '=' kept", {"ODD", "A=1"}, "v", {"ODD", "A=1", "SAFE_PATHS=v"}},
    };
    for (const auto& c : cases) EXPECT_EQ(posix(c.current, c.safe_paths), c.expected) << c.what;
}

TEST(ChildEnvironment, WindowsRules) {
    const EnvironmentCase cases[] = {
        {"not given: unchanged", {"=C:=C:\\x", "Path=C:\\w"}, std::nullopt, {"=C:=C:\\x", "Path=C:\\w"}},
        {"any letter case is replaced in place", {"A=1", "Safe_Paths=old", "Z=2"}, "new", {"A=1", "SAFE_PATHS=new", "Z=2"}},
        {"every spelling goes", {"safe_paths=a", "SAFE_PATHS=b", "sAfE_pAtHs=c"}, "d", {"SAFE_PATHS=d"}},
        {"added in sorted place", {"=C:=C:\\x", "ALLUSERSPROFILE=p", "windir=w"}, "v",
         {"=C:=C:\\x", "ALLUSERSPROFILE=p", "SAFE_PATHS=v", "windir=w"}},
        {"hidden drive entries never match", {"=SAFE_PATHS=x"}, "v", {"=SAFE_PATHS=x", "SAFE_PATHS=v"}},
        {"notify socket is nothing special", {"NOTIFY_SOCKET=n"}, std::nullopt, {"NOTIFY_SOCKET=n"}},
        {"empty value", {"safe_paths=x"}, "", {"SAFE_PATHS="}},
    };
    for (const auto& c : cases) EXPECT_EQ(windows(c.current, c.safe_paths), c.expected) << c.what;
}

}  // namespace
