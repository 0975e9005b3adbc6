// The core as the platform creates it: what it receives, and how it ends.
#include "platform/core_file.hpp"
#include "platform/process.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
namespace pf = helper::platform;
using test_support::read_to_end;
using test_support::TempDir;
using test_support::test_core_path;

// When the launch fails, err holds "launch failed: " and the reason, so a comparison with the
// expected output prints it. An empty status means that the launch or the wait failed.
struct CoreRun {
    std::string err;
    std::optional<std::uint32_t> status;
};

// The exit code, or nothing when the wait failed.
std::optional<std::uint32_t> exit_code(const boost::system::result<std::uint32_t, pf::OsError>& waited) {
    return waited ? std::optional<std::uint32_t>(*waited) : std::nullopt;
}

// What terminate() makes of a core: TerminateProcess's code, or SIGKILL.
#ifdef _WIN32
constexpr std::uint32_t terminated_status = 1;
#else
// A core ended by a signal reports 128 plus the signal's number, so SIGKILL, number 9, gives 137.
constexpr std::uint32_t terminated_status = 128 + SIGKILL;
#endif

pf::CoreFile open_core(const fs::path& p = test_core_path()) {
    auto f = pf::CoreFile::open(p.string());
    // Thrown because a function that returns a value cannot use a gtest ASSERT.
    if (!f) throw std::runtime_error("cannot open " + p.string() + ": " + f.error().text());
    return std::move(*f);
}

// Runs the core to its end and collects its standard error.
CoreRun run_core(const pf::CoreFile& file, pf::LaunchCommand command) {
    auto created = pf::create_core_process(file, command);
    if (!created) return {"launch failed: " + created.error().text(), std::nullopt};
    CoreRun r;
    // The pipe is drained before the wait: a core that writes more than the pipe holds would
    // block, and waiting first would then never end.
    r.err = read_to_end(created->stderr_read);
    r.status = exit_code(created->process.wait());
    return r;
}

// The arguments exclude the program name. The first one is the script that the test core carries
// out, with commands separated by semicolons; without safe_paths the variable is left as the
// environment has it.
CoreRun run_core(std::vector<std::string> args, std::optional<std::string> safe_paths = std::nullopt) {
    return run_core(open_core(), pf::LaunchCommand{std::move(args), std::move(safe_paths)});
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Taking each byte as unsigned keeps the index in range for values above 7F; C3 gives "c3".
    // Hex also keeps line feeds and quotes in an argument from disturbing the line format.
    for (const unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// The test core's "argv" lines for these arguments after the program.
std::string argv_lines(const std::string& program, const std::vector<std::string>& args) {
    // The count includes the program itself, so one argument gives "argc 2".
    std::string out = "argc " + std::to_string(args.size() + 1) + "\n";
    out += "argv 0 " + hex(program) + "\n";
    for (std::size_t i = 0; i < args.size(); ++i) out += "argv " + std::to_string(i + 1) + " " + hex(args[i]) + "\n";
    return out;
}

TEST(CoreProcess, ReceivesItsArgumentsExactly) {
    // Empty arguments, lone quotes and backslashes at the end are the cases that go wrong when
    // arguments are joined into one command line and taken apart again, as on Windows.
    const std::vector<std::vector<std::string>> cases = {
        {"argv"},
        {""},
        {"argv", "two words"},
        {"argv;a \"quoted\" b", "trailing backslash\\"},
        {"argv;", "\\\\server\\share\\", "\"", ""},
        {"argv;tab\tand\nnewline", "utf-8 \xc3\xa9\xe2\x80\x94"},
    };
    for (const auto& args : cases) {
        const CoreRun r = run_core(args);
        EXPECT_EQ(r.err, argv_lines(test_core_path().string(), args));
        EXPECT_EQ(r.status, 0u);
    }
}

TEST(CoreProcess, GetsSafePathsAsGiven) {
    EXPECT_EQ(run_core({"env SAFE_PATHS"}, "C:\\Users\\a b;x=y").err, "env SAFE_PATHS=C:\\Users\\a b;x=y\n");
    // An empty value is still a set variable, unlike the missing one in the next line, which also
    // relies on the tests being started without SAFE_PATHS.
    EXPECT_EQ(run_core({"env SAFE_PATHS"}, "").err, "env SAFE_PATHS=\n");
    EXPECT_EQ(run_core({"env SAFE_PATHS"}).err, "env SAFE_PATHS unset\n");
}

TEST(CoreProcess, ExitedCoreReportsItsStatusAndIgnoresALateTermination) {
    auto created = pf::create_core_process(open_core(), {{"exit 3"}, std::nullopt});
    ASSERT_TRUE(created);
    read_to_end(created->stderr_read);  // ends when the core has gone
    created->process.terminate();
    // Still 3 and not terminated_status: the late call must not overwrite how the core ended.
    EXPECT_EQ(exit_code(created->process.wait()), 3u);
}

TEST(CoreProcess, TerminationEndsASleepingCore) {
    auto created = pf::create_core_process(open_core(), {{"sleep 60000"}, std::nullopt});
    ASSERT_TRUE(created);
    // Termination has to come before the read, which would otherwise block for as long as the core
    // sleeps with its end of the pipe open.
    created->process.terminate();
    EXPECT_EQ(read_to_end(created->stderr_read), "");
    EXPECT_EQ(exit_code(created->process.wait()), terminated_status);
}

TEST(CoreProcess, TerminationEndsWhatTheCoreStarted) {
    auto created = pf::create_core_process(open_core(), {{"child 600000;pid;sleep 600000"}, std::nullopt});
    ASSERT_TRUE(created);
    // Once the core has said its pid, its child runs.
    std::string said;
    char buf[256];
    while (said.find("pid ") == std::string::npos) {
        const auto n = pf::read_pipe(created->stderr_read.get(), buf, sizeof buf);
        ASSERT_TRUE(n && *n > 0) << said;
        said.append(buf, *n);
    }
    created->process.terminate();
    // The child holds the pipe's write end as well: the pipe ends only once
    // the child has gone too, which without its containment would take minutes.
    read_to_end(created->stderr_read);
    EXPECT_EQ(exit_code(created->process.wait()), terminated_status);
}

TEST(CoreProcess, TerminateEndsTheCoreThatAnotherThreadWaitsFor) {
    // As the supervisor does: one thread blocks in wait() until the core ends,
    // another stops it; both only use what names the one process.
    for (int round = 0; round < 3; ++round) {
        auto created = pf::create_core_process(open_core(), {{"sleep 60000"}, std::nullopt});
        ASSERT_TRUE(created);
        std::optional<std::uint32_t> status;
        // Nothing orders the two threads, so wait() may begin before or after terminate() and must
        // give the same status either way.
        std::thread waiter([&] { status = exit_code(created->process.wait()); });
        created->process.terminate();
        // Joining comes first because status is written by the waiter without a lock.
        waiter.join();
        EXPECT_EQ(status, terminated_status);
        EXPECT_EQ(read_to_end(created->stderr_read), "");
#ifndef _WIN32
        // The first wait collected the child, after which the kernel no longer knows it and
        // answers ECHILD.
        const auto again = created->process.wait();  // reaped once only
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().code, static_cast<std::uint32_t>(ECHILD));
#endif
    }
}

TEST(CoreProcess, StandardOutputIsNotThePipe) {
    // The first command writes to standard output and the second to standard error; only the
    // second may show up in the pipe.
    EXPECT_EQ(run_core({"stdout not captured;lines 1"}).err, "line 1\n");
}

TEST(CoreProcess, AFileThatIsNoProgramFailsWithTheSystemsText) {
    TempDir dir;
    std::ofstream(dir / "text") << "just text, no program\n";
#ifndef _WIN32
    // Without execute permission the launch would fail with "Permission denied" before the content
    // of the file mattered.
    fs::permissions(dir / "text", fs::perms::owner_all);
#endif
    auto created = pf::create_core_process(open_core(dir / "text"), {{"argv"}, std::nullopt});
    ASSERT_FALSE(created);
#ifdef _WIN32
    const std::string code = " (os error 193)";  // ERROR_BAD_EXE_FORMAT; the words differ under Wine
#else
    const std::string code = " (os error 8)";  // ENOEXEC
#endif
    const std::string text = created.error().text();
    // The length check demands some words ahead of the code.
    EXPECT_TRUE(text.size() > code.size() && text.ends_with(code)) << text;
}

#ifdef _WIN32
TEST(CoreProcess, WindowsReplacesSafePathsInAnyLetterCase) {
    // Windows treats variable names as equal whatever their case, so this inherited entry must be
    // replaced and not stand beside the new one.
    SetEnvironmentVariableW(L"safe_Paths", L"old");
    const std::string out = run_core({"environ"}, "new").err;
    SetEnvironmentVariableW(L"safe_Paths", nullptr);
    std::vector<std::string> found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::string upper = line;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The match ignores case but the original line is kept, so the comparison finds duplicates
        // and also checks the spelling of the name.
        if (upper.rfind("ENVIRON SAFE_PATHS=", 0) == 0) found.push_back(line);
    }
    EXPECT_EQ(found, std::vector<std::string>{"environ SAFE_PATHS=new"});
}

TEST(CoreProcess, WindowsStderrPipeAdmitsOnlySystemAndTheHelpersAccount) {
    auto created = pf::create_core_process(open_core(), {{"sleep 60000"}, std::nullopt});
    ASSERT_TRUE(created);
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    // The list is read from the handle itself, so it shows what the pipe really carries; dacl
    // points into sd, which has to stay allocated until the loop is done.
    ASSERT_EQ(::GetSecurityInfo(created->stderr_read.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    created->process.terminate();
    created->process.wait();
    ASSERT_NE(dacl, nullptr);  // a missing DACL would admit everyone
    std::vector<std::string> granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
        wchar_t* text = nullptr;
        // SidStart is the first part of the SID, which is stored inline at the end of the entry,
        // so its address serves as the SID pointer.
        ASSERT_TRUE(::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text));
        granted.push_back(fs::path(text).string());
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    char user[256];
    DWORD size = 0;
    // The call writes a TOKEN_USER followed by the SID it points to, so the buffer has to be
    // larger than the structure alone.
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, sizeof user, &size));
    ::CloseHandle(token);
    wchar_t* own = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &own));
    const std::string own_text = fs::path(own).string();
    ::LocalFree(own);
    // S-1-5-18 is the local system account. Comparing the whole list rejects a further entry as
    // well as a missing one, and fixes their order.
    EXPECT_EQ(granted, (std::vector<std::string>{"S-1-5-18", own_text}));
}

TEST(CoreProcess, WindowsRunsTheVerifiedFileByItsOwnPath) {
    // The request's spelling goes through a folder and back: the core still
    // sees that spelling as its name, and the file run is the one opened.
    const fs::path core = test_core_path();
    // For a core in a folder named bin this gives bin/../bin/ and the file name, a different
    // spelling of the same file.
    const std::string spelled = (core.parent_path() / ".." / core.parent_path().filename() / core.filename()).string();
    const CoreRun r = run_core(open_core(spelled), {{"argv"}, std::nullopt});
    EXPECT_EQ(r.err, argv_lines(spelled, {"argv"}));
    EXPECT_EQ(r.status, 0u);
}
#endif

#ifndef _WIN32
TEST(CoreProcess, LinuxEnvironmentIsTheHelpersWithoutNotifySocket) {
    // Set before any launch thread runs; the launch reads the environment only.
    ::setenv("NOTIFY_SOCKET", "/run/test-notify", 1);
    ::setenv("SAFE_PATHS", "inherited", 1);
    ::setenv("HELPER_TEST_MARK", "kept", 1);
    // With no safe_paths given the inherited value passes through, while NOTIFY_SOCKET is removed
    // in both runs.
    const std::string without = run_core({"env NOTIFY_SOCKET;env SAFE_PATHS;env HELPER_TEST_MARK"}).err;
    // Asking for the lower-case name shows that Linux, where case matters, gets exactly one
    // variable under the exact name.
    const std::string with = run_core({"env NOTIFY_SOCKET;env SAFE_PATHS;env safe_paths"}, "given").err;
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("SAFE_PATHS");
    ::unsetenv("HELPER_TEST_MARK");
    EXPECT_EQ(without, "env NOTIFY_SOCKET unset\nenv SAFE_PATHS=inherited\nenv HELPER_TEST_MARK=kept\n");
    EXPECT_EQ(with, "env NOTIFY_SOCKET unset\nenv SAFE_PATHS=given\nenv safe_paths unset\n");
}

TEST(CoreProcess, InheritsOnlyTheThreeStandardDescriptors) {
    // Descriptors that do not close on exec, as a careless library would leave them.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // A duplicate made by dup() never has the close-on-exec flag, and a failed open() makes dup()
    // fail too, so one check covers both.
    const int leaky_dup = ::dup(leaky);
    ASSERT_GE(leaky_dup, 0);
    const CoreRun r = run_core({"fds"});
    ::close(leaky);
    ::close(leaky_dup);
    EXPECT_EQ(r.err, "fds 0 1 2\n");
}

TEST(CoreProcess, StartsWithNoSignalBlockedAndDefaultHandlersButSigpipeIgnored) {
    // The helper's threads block the service-control signals, and whoever
    // started the helper may have left signals ignored; the core inherits
    // neither. SIGPIPE alone is ignored, so the core outlives the helper.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    const auto former_hup = ::signal(SIGHUP, SIG_IGN);
    const auto former_pipe = ::signal(SIGPIPE, SIG_DFL);
    auto created = pf::create_core_process(open_core(), {{"lines 1;sleep 60000"}, std::nullopt});
    ::signal(SIGHUP, former_hup);
    ::signal(SIGPIPE, former_pipe);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(created);
    // Looked at once the core runs its own code, so whatever its start-up
    // installs is seen every time, not only when the look comes late.
    char first = 0;
    ASSERT_EQ(::read(created->stderr_read.get(), &first, 1), 1);
    std::ifstream status("/proc/" + std::to_string(created->process.id()) + "/status");
    std::string line, blocked, caught, ignored;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(7);
        if (line.rfind("SigCgt:", 0) == 0) caught = line.substr(7);
        if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(7);
    }
    created->process.terminate();
    created->process.wait();
    EXPECT_EQ(blocked.find_first_not_of("\t 0"), std::string::npos) << blocked;
    EXPECT_EQ(caught.find_first_not_of("\t 0"), std::string::npos) << caught;
    const unsigned long long sigpipe_only = 1ull << (SIGPIPE - 1);
    EXPECT_EQ(std::stoull(ignored, nullptr, 16), sigpipe_only) << ignored;
}

// With SIGCHLD ignored the kernel would reap an ended core at once: the exit
// status would be lost and its number free for the next process.
TEST(CoreProcess, ExitStatusSurvivesAnIgnoredSigchld) {
    // 255 is the largest status that fits the eight bits an exit code has on Linux.
    const struct {
        const char* script;
        std::uint32_t status;
    } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"lines 1;exit 255", 255}};
    for (const auto& c : cases) {
        const auto former = ::signal(SIGCHLD, SIG_IGN);
        auto created = pf::create_core_process(open_core(), {{c.script}, std::nullopt});
        // signal() returns the setting it replaces, so one call both restores the former one and
        // reveals that the launch had switched SIGCHLD to its default.
        const auto during = ::signal(SIGCHLD, former);
        ASSERT_TRUE(created);
        EXPECT_EQ(during, SIG_DFL) << c.script;
        read_to_end(created->stderr_read);  // the core has ended, or is about to
        created->process.terminate();  // harmless: it reaches the ended core or nothing
        EXPECT_EQ(exit_code(created->process.wait()), c.status) << c.script;
    }
}

TEST(CoreProcess, RunsTheOpenedFileEvenWhenItsNameIsGoneOrReplaced) {
    TempDir dir;
    fs::copy_file(test_core_path(), dir / "core");
    {
        const auto file = open_core(dir / "core");
        fs::remove(dir / "core");
        // The name is already gone, so the run can only succeed through the open file.
        EXPECT_EQ(run_core(file, {{"lines 1"}, std::nullopt}).err, "line 1\n");
    }
    fs::copy_file(test_core_path(), dir / "core");
    const auto file = open_core(dir / "core");
    {
        // The replacement is written under another name and then renamed over the core. Writing
        // into the core directly would change the very file that is open, whereas the rename only
        // points the name elsewhere. Running the script by mistake would print "replaced".
        std::ofstream(dir / "other") << "#!/bin/sh\necho replaced >&2\n";
        fs::permissions(dir / "other", fs::perms::owner_all);
        fs::rename(dir / "other", dir / "core");
    }
    EXPECT_EQ(run_core(file, {{"lines 1"}, std::nullopt}).err, "line 1\n");
}

TEST(CoreProcess, ExecFailureInTheChildIsTheLaunchError) {
    TempDir dir;
    fs::copy_file(test_core_path(), dir / "core");
    // The file can still be opened for reading, so the failure comes only when the child tries to
    // execute it and has to be carried back to the caller.
    fs::permissions(dir / "core", fs::perms::owner_read | fs::perms::owner_write);
    auto created = pf::create_core_process(open_core(dir / "core"), {{"argv"}, std::nullopt});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "Permission denied (os error 13)");
}

TEST(CoreProcess, NulInsideAnArgumentIsRefused) {
    // The explicit length keeps the NUL and the b; built from the literal alone, the string would
    // end after a. A program receives arguments as NUL-terminated strings, so this one could not
    // arrive whole.
    auto created = pf::create_core_process(open_core(), {{std::string("a\0b", 3)}, std::nullopt});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().text(), "Invalid argument (os error 22)");
}
#endif

}  // namespace
