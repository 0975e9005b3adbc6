// The start flow and the core slot with the real test core.
#include "service/hub/api/start_request.hpp"
#include "service/hub/core/core_digest.hpp"
#include "service/hub/core/core_slot.hpp"
#include "service/hub/core/supervisor.hpp"
#include "service/hub/core/verify.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace helper::hub {
// What a failed expectation shows of an outcome.
void PrintTo(const StartOutcome& outcome, std::ostream* os) {
    static constexpr const char* kinds[] = {"launched", "refused", "launch error", "cancelled"};
    *os << kinds[static_cast<int>(outcome.kind)] << " \"" << outcome.text << '"';
}
}  // namespace helper::hub

namespace {

namespace fs = std::filesystem;
using helper::hub::launch_command;
using helper::hub::refusal_message;
using helper::hub::StartOutcome;
using helper::hub::StartParams;
using helper::hub::verify_core_executable;
using test_support::TempDir;
using test_support::test_core_path;

using Kind = StartOutcome::Kind;
const StartOutcome launched{Kind::launched, ""};

StartParams sleeping_core() { return {test_core_path().string(), "sleep 60000", std::nullopt, std::nullopt}; }

class StartFlow : public ::testing::Test {
protected:
    void TearDown() override { stop_core(); }

    std::optional<std::uint32_t> recorded_core() {
        auto slot = supervisor_.lock_core_slot();
        if (!slot.record()) return std::nullopt;
        return slot.record()->id();
    }
    // The start flow as the start endpoint runs it.
    StartOutcome start(const StartParams& params) { return supervisor_.start_core(params.path, launch_command(params)); }
    StartOutcome launch_core(helper::platform::CoreFile verified, const helper::platform::LaunchCommand& command) {
        return supervisor_.launch_core(std::move(verified), command);
    }
    std::string stop_core() { return supervisor_.stop_core(); }
    std::vector<std::string> log_snapshot() const { return supervisor_.log_snapshot(); }
    helper::hub::CoreState core_state() const { return supervisor_.core_state(); }

    // The core state as ping reports it, once `done` holds for it (10 s at most).
    template <class Pred>
    helper::hub::CoreState state_when(Pred done) {
        auto state = core_state();
        for (int i = 0; i < 1000 && !done(state); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            state = core_state();
        }
        return state;
    }

    helper::hub::Supervisor supervisor_;
};

TEST_F(StartFlow, StopWithAnEmptySlotReturnsEmptyAtOnce) {
    EXPECT_EQ(stop_core(), "");
    EXPECT_FALSE(recorded_core());
}

TEST_F(StartFlow, RefusalTouchesNeitherTheCoreNorTheRing) {
    ASSERT_EQ(start(sleeping_core()), launched);
    const auto running = recorded_core();
    ASSERT_TRUE(running);
    const auto ring = log_snapshot();
    TempDir dir;
    std::ofstream(dir / "other") << "not the core";
    const auto digest = helper::hub::file_sha256_hex((dir / "other").string());
    EXPECT_EQ(start({(dir / "other").string(), "", std::nullopt, std::nullopt}),
              (StartOutcome{Kind::refused, refusal_message(*digest)}));
    EXPECT_EQ(start({(dir / "missing").string(), "", std::nullopt, std::nullopt}),
              (StartOutcome{Kind::refused, refusal_message("")}));
    EXPECT_EQ(recorded_core(), running);
    EXPECT_EQ(log_snapshot(), ring);
}

#ifndef _WIN32
bool alive(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Children of this process that have not ended (zombies count as ended).
std::vector<int> living_children() {
    std::vector<int> pids;
    DIR* proc = ::opendir("/proc");
    while (const dirent* d = ::readdir(proc)) {
        const int pid = std::atoi(d->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        std::istringstream(stat.substr(close + 1)) >> state >> ppid;
        if (ppid == ::getpid() && state != 'Z') pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

std::vector<std::string> fds_of(std::uint32_t pid) {
    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    return fds;
}

TEST_F(StartFlow, StartReplacesTheRecordedCoreAndStopEndsIt) {
    ASSERT_EQ(start({test_core_path().string(), "pid;sleep 60000", std::nullopt, std::nullopt}), launched);
    const auto first = recorded_core();
    ASSERT_TRUE(first);
    EXPECT_TRUE(alive(*first));
    // Once the core's own code runs, the dynamic loader has closed the files it
    // opened; a descriptor the core inherited would still be there.
    const std::string started = "pid " + std::to_string(*first) + "\n";
    auto has_started = [&] {
        const auto ring = log_snapshot();
        return std::find(ring.begin(), ring.end(), started) != ring.end();
    };
    for (int i = 0; i < 500 && !has_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(has_started());
    EXPECT_EQ(fds_of(*first), (std::vector<std::string>{"0", "1", "2"}));

    ASSERT_EQ(start(sleeping_core()), launched);
    const auto second = recorded_core();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_FALSE(alive(*first));  // ended and reaped before the new one started
    EXPECT_EQ(living_children(), std::vector<int>{static_cast<int>(*second)});

    EXPECT_EQ(stop_core(), "");
    EXPECT_FALSE(recorded_core());
    EXPECT_FALSE(alive(*second));
    EXPECT_EQ(stop_core(), "");
}

TEST_F(StartFlow, StopAfterTheCoreExitedByItselfIsPrompt) {
    ASSERT_EQ(start({test_core_path().string(), "exit 0", std::nullopt, std::nullopt}), launched);
    const auto pid = recorded_core();
    ASSERT_TRUE(pid);
    for (int i = 0; i < 500 && !living_children().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(living_children().empty());
    const auto ring = log_snapshot();
    EXPECT_EQ(stop_core(), "");
    EXPECT_FALSE(recorded_core());
    EXPECT_FALSE(alive(*pid));
    EXPECT_EQ(log_snapshot(), ring);
}

bool is_exited(const helper::hub::CoreState& s) { return s.phase == helper::hub::CoreState::Phase::exited; }

// An ended core is reaped when it ends, not at the next stop: no zombie stays,
// and its exit code is kept for the client.
TEST_F(StartFlow, AnEndedCoreIsReapedAtOnceAndItsExitCodeKept) {
    using Phase = helper::hub::CoreState::Phase;
    EXPECT_EQ(core_state().phase, Phase::none);
    const struct {
        const char* script;
        int signal;  // sent from outside, 0 for none
        std::uint32_t code;
    } cases[] = {
        {"exit 0", 0, 0},
        {"lines 1;exit 3", 0, 3},
        {"sleep 60000", SIGTERM, 128 + SIGTERM},
        {"sleep 60000", SIGKILL, 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(start({test_core_path().string(), c.script, std::nullopt, std::nullopt}), launched);
        const auto pid = recorded_core();
        ASSERT_TRUE(pid);
        if (c.signal != 0) {
            EXPECT_EQ(core_state().phase, Phase::running);
            ::kill(static_cast<pid_t>(*pid), c.signal);
        }
        const auto state = state_when(is_exited);
        EXPECT_EQ(state.phase, Phase::exited) << c.script;
        EXPECT_EQ(state.pid, *pid);
        EXPECT_EQ(state.exit_code, c.code) << c.script;
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid))) << "not reaped: " << c.script;
        EXPECT_EQ(recorded_core(), pid);  // still recorded until the next stop
        EXPECT_EQ(stop_core(), "");
        EXPECT_EQ(core_state().phase, Phase::none);
    }
}

TEST_F(StartFlow, LaunchErrorIsLoggedAndReturnedAndTheFormerCoreIsGone) {
    ASSERT_EQ(start(sleeping_core()), launched);
    const auto former = recorded_core();
    TempDir dir;
    fs::copy_file(test_core_path(), dir / "not-executable");
    fs::permissions(dir / "not-executable", fs::perms::owner_read);
    const auto outcome = start({(dir / "not-executable").string(), "", std::nullopt, std::nullopt});
    EXPECT_EQ(outcome.kind, Kind::launch_error);
    const std::string& reply = outcome.text;
    EXPECT_EQ(reply, "Permission denied (os error 13)");
    ASSERT_FALSE(log_snapshot().empty());
    EXPECT_EQ(log_snapshot().back(), reply + "\n");
    EXPECT_FALSE(recorded_core());
    EXPECT_FALSE(alive(*former));
}

TEST_F(StartFlow, ACoreInAFolderOthersMayChangeIsALaunchError) {
    ASSERT_EQ(start(sleeping_core()), launched);
    const auto former = recorded_core();
    TempDir dir;
    fs::create_directory(dir / "shared");
    fs::permissions(dir / "shared", fs::perms::all);
    fs::copy_file(test_core_path(), dir / "shared" / "core");
    const auto outcome = start({(dir / "shared" / "core").string(), "", std::nullopt, std::nullopt});
    EXPECT_EQ(outcome.kind, Kind::launch_error);
    const std::string& reply = outcome.text;
    EXPECT_EQ(reply, "the core's folder " + (dir / "shared").string() + " is writable by other users");
    ASSERT_FALSE(log_snapshot().empty());
    EXPECT_EQ(log_snapshot().back(), reply + "\n");
    EXPECT_FALSE(recorded_core());
    EXPECT_FALSE(alive(*former));
}

#ifndef _WIN32
// Windows names hold no control characters; a Linux name may hold any but '/'.
TEST_F(StartFlow, ALaunchErrorLogsTheClientsPathEscapedAndAnswersItAsItIs) {
    TempDir dir;
    const std::string folder = "shared\n\x1b[2Jforged core line \xff";
    fs::create_directory(dir / folder);
    fs::permissions(dir / folder, fs::perms::all);
    fs::copy_file(test_core_path(), dir / folder / "core");
    const auto outcome = start({(dir / folder / "core").string(), "", std::nullopt, std::nullopt});
    EXPECT_EQ(outcome, (StartOutcome{Kind::launch_error,
                                     "the core's folder " + (dir / folder).string() + " is writable by other users"}));
    EXPECT_EQ(log_snapshot(), (std::vector<std::string>{"the core's folder " + dir.path().string() +
                                                        "/shared\\n\\x1b[2Jforged core line \\xff is writable by "
                                                        "other users\n"}));
}
#endif

TEST_F(StartFlow, AFileDeletedAfterVerificationStillLaunchesTheVerifiedBytes) {
    TempDir dir;
    fs::copy_file(test_core_path(), dir / "core");
    auto verified = verify_core_executable((dir / "core").string());
    ASSERT_TRUE(verified);
    fs::remove(dir / "core");
    EXPECT_EQ(launch_core(std::move(*verified), launch_command(sleeping_core())), launched);
    const auto pid = recorded_core();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(alive(*pid));
}

TEST_F(StartFlow, ConcurrentStartsLeaveExactlyOneCore) {
    std::vector<std::thread> starts;
    std::vector<StartOutcome> outcomes(16);
    for (auto& outcome : outcomes) starts.emplace_back([this, &outcome] { outcome = start(sleeping_core()); });
    for (auto& t : starts) t.join();
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome, launched);
    const auto recorded = recorded_core();
    ASSERT_TRUE(recorded);
    EXPECT_EQ(living_children(), std::vector<int>{static_cast<int>(*recorded)});
    stop_core();
    EXPECT_TRUE(living_children().empty());
}
#endif

}  // namespace
