// The restart policy's decisions on a clock and a timer of the test's own.
#include "service/hub/core/restart_policy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using helper::hub::RestartMode;
using helper::hub::RestartPolicy;
using helper::hub::RestartTimer;
using Phase = RestartPolicy::Status::Phase;

class FakeTimer final : public RestartTimer {
public:
    void arm(std::chrono::milliseconds delay, std::function<void()> fire) override {
        armed = delay;
        fire_ = std::move(fire);
    }
    void cancel() override {
        armed.reset();
        fire_ = nullptr;
    }
    // Fires what is armed, as the real timer does once it is due.
    bool fire() {
        if (!fire_) return false;
        auto f = std::move(fire_);
        armed.reset();
        f();
        return true;
    }

    std::optional<std::chrono::milliseconds> armed;

private:
    std::function<void()> fire_;
};

// A policy with its run counter: each run lasts what the test says.
struct Fixture {
    explicit Fixture(RestartMode mode) { generation = policy.begin(mode); }

    void launch() { ASSERT_TRUE(policy.launched(generation, ++run)); }
    RestartPolicy::Status run_for(std::chrono::milliseconds lasted, RestartPolicy::End end = {false, true}) {
        launch();
        now += lasted;
        return policy.ended(run, end);
    }
    // Restarts due until the policy stops asking: the pauses it chose.
    std::vector<std::chrono::milliseconds> pauses(std::chrono::milliseconds each_run, int runs) {
        std::vector<std::chrono::milliseconds> seen;
        for (int i = 0; i < runs; ++i) {
            const auto status = run_for(each_run);
            if (status.phase != Phase::restarting) break;
            EXPECT_EQ(timer.armed, status.in);
            seen.push_back(status.in);
            EXPECT_TRUE(timer.fire());
            now += status.in;
        }
        return seen;
    }

    FakeTimer timer;
    std::chrono::steady_clock::time_point now{};
    std::vector<std::uint64_t> restarts_asked;
    RestartPolicy policy{timer, [this] { return now; }, [this](std::uint64_t g) { restarts_asked.push_back(g); }};
    std::uint64_t generation = 0;
    std::uint64_t run = 0;
};

TEST(RestartPolicy, PausesDoubleFromOneSecondToAMinute) {
    Fixture f(RestartMode::always);
    // Runs of 20 s: not quick, not stable.
    EXPECT_EQ(f.pauses(20s, 9), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
    EXPECT_EQ(f.policy.status().restarts, 9u);
    EXPECT_EQ(f.restarts_asked, std::vector<std::uint64_t>(9, f.generation));
}

TEST(RestartPolicy, ARunOfAMinuteStartsThePausesOver) {
    Fixture f(RestartMode::on_failure);
    EXPECT_EQ(f.pauses(20s, 3), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
    EXPECT_EQ(f.pauses(60s, 1), (std::vector<std::chrono::milliseconds>{1s}));
    EXPECT_EQ(f.pauses(59s, 2), (std::vector<std::chrono::milliseconds>{2s, 4s}));
}

TEST(RestartPolicy, FiveQuickRunsInARowGiveUp) {
    Fixture f(RestartMode::always);
    EXPECT_EQ(f.pauses(9999ms, 10), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
    const auto status = f.policy.status();
    EXPECT_EQ(status.phase, Phase::failed);
    EXPECT_EQ(status.restarts, 4u);
    EXPECT_EQ(status.run, f.run);
    EXPECT_FALSE(f.timer.armed);
    // Given up: a late end of a run changes nothing, nothing is restarted.
    EXPECT_EQ(f.policy.ended(f.run, {false, true}).phase, Phase::failed);
    EXPECT_FALSE(f.timer.armed);
}

TEST(RestartPolicy, ARunOfTenSecondsBreaksTheRowOfQuickOnes) {
    Fixture f(RestartMode::always);
    EXPECT_EQ(f.pauses(1s, 4).size(), 4u);
    EXPECT_EQ(f.pauses(10s, 1).size(), 1u);
    EXPECT_EQ(f.pauses(1s, 4).size(), 4u);
    EXPECT_EQ(f.policy.status().phase, Phase::restarting);
    EXPECT_EQ(f.pauses(1s, 1).size(), 0u);
    EXPECT_EQ(f.policy.status().phase, Phase::failed);
}

TEST(RestartPolicy, EachModeRestartsOnlyTheEndsItNames) {
    struct Case {
        RestartMode mode;
        RestartPolicy::End end;
        bool restarts;
    };
    const RestartPolicy::End clean{false, false}, failed{false, true}, asked{true, true}, asked_clean{true, false};
    // `failed` stands for a non-zero code and a signal alike: CoreEnd::failed() makes it.
    const Case cases[] = {
        {RestartMode::no, clean, false},         {RestartMode::no, failed, false},
        {RestartMode::no, asked, false},         {RestartMode::on_failure, clean, false},
        {RestartMode::on_failure, failed, true}, {RestartMode::on_failure, asked, false},
        {RestartMode::always, clean, true},      {RestartMode::always, failed, true},
        {RestartMode::always, asked, false},     {RestartMode::always, asked_clean, false},
    };
    for (const auto& c : cases) {
        Fixture f(c.mode);
        const auto status = f.run_for(30s, c.end);
        SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(c.mode) << " asked " << c.end.asked << " failed "
                                        << c.end.failed);
        EXPECT_EQ(status.phase, c.restarts ? Phase::restarting : Phase::idle);
        EXPECT_EQ(f.timer.armed.has_value(), c.restarts);
        // An end that is not restarted ends the policy: the next run has none.
        if (!c.restarts) {
            EXPECT_FALSE(f.policy.launched(f.generation, f.run + 1) &&
                         f.policy.ended(f.run + 1, failed).phase == Phase::restarting);
        }
    }
}

TEST(RestartPolicy, AStopOrANewStartCancelsThePendingRestart) {
    for (const bool by_stop : {true, false}) {
        SCOPED_TRACE(by_stop ? "stop" : "start");
        Fixture f(RestartMode::always);
        ASSERT_EQ(f.run_for(1s).phase, Phase::restarting);
        const std::uint64_t old = f.generation;
        if (by_stop) {
            f.policy.cancel();
        } else {
            f.generation = f.policy.begin(RestartMode::no);
        }
        EXPECT_FALSE(f.timer.armed);
        EXPECT_FALSE(f.policy.current(old));
        EXPECT_EQ(f.policy.status(), RestartPolicy::Status{});
        // A restart already firing finds its generation ended and may not launch.
        EXPECT_FALSE(f.policy.launched(old, f.run + 1));
        // Nor does a late end of the old run arm anything.
        EXPECT_EQ(f.policy.ended(f.run, {false, true}).phase, Phase::idle);
        EXPECT_FALSE(f.timer.armed);
    }
}

TEST(RestartPolicy, ANewStartBeginsWithFreshCounts) {
    Fixture f(RestartMode::always);
    EXPECT_EQ(f.pauses(1s, 4).size(), 4u);
    f.generation = f.policy.begin(RestartMode::always);
    EXPECT_EQ(f.pauses(1s, 2), (std::vector<std::chrono::milliseconds>{1s, 2s}));
    EXPECT_EQ(f.policy.status().restarts, 2u);
}

TEST(RestartPolicy, AFileThatNoLongerPassesEndsThePolicyAsFailed) {
    Fixture f(RestartMode::on_failure);
    ASSERT_EQ(f.run_for(1s).phase, Phase::restarting);
    ASSERT_TRUE(f.timer.fire());
    f.policy.give_up(f.generation + 1);  // another generation's: ignored
    EXPECT_EQ(f.policy.status().phase, Phase::restarting);
    f.policy.give_up(f.generation);
    EXPECT_EQ(f.policy.status().phase, Phase::failed);
    EXPECT_EQ(f.policy.status().run, f.run);
    EXPECT_FALSE(f.policy.launched(f.generation, f.run + 1) &&
                 f.policy.ended(f.run + 1, {false, true}).phase == Phase::restarting);
}

}  // namespace
