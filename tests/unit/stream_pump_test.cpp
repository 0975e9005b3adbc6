#include "service/hub/http/stream_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using helper::hub::ReplyStream;
using helper::hub::detail::StreamPump;
using namespace std::chrono_literals;

// A source with a part to give on each pull until it is ended, asking for
// `pause` after each; its wakes are the test's to send.
class Source final : public ReplyStream {
public:
    explicit Source(std::chrono::steady_clock::duration pause) : pause_(pause) {}

    void on_ready(std::function<void()> wake) override {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
    }
    bool next(std::string& out, std::size_t) override {
        ++pulls;
        if (ended_) {
            out += "final";
            return false;
        }
        out += "part";
        return true;
    }
    std::chrono::steady_clock::duration pause() const override { return pause_; }
    void end() override { ended_ = true; }
    std::string_view keep_alive() const override { return ": keep-alive"; }

    void wake() {
        std::lock_guard lock(mutex_);
        if (wake_) wake_();
    }
    bool woken_by_nobody() {
        std::lock_guard lock(mutex_);
        return !wake_;
    }

    int pulls = 0;

private:
    std::chrono::steady_clock::duration pause_;
    bool ended_ = false;
    std::mutex mutex_;
    std::function<void()> wake_;
};

// Many wakes from another thread before the connection's loop runs make one
// call: the pull after it takes whatever they announced.
TEST(StreamPump, WakesFromAnyThreadAreCoalesced) {
    asio::io_context io;
    auto source = std::make_shared<Source>(0s);
    auto pump = std::make_shared<StreamPump>(io.get_executor(), source);
    int ready = 0;
    pump->start([&] { ++ready; });
    std::thread waker([&] {
        for (int i = 0; i < 1000; ++i) source->wake();
    });
    waker.join();
    io.poll();
    EXPECT_EQ(ready, 1);
    source->wake();
    io.poll();
    EXPECT_EQ(ready, 2) << "a wake after the call was lost";
    pump->stop();
    EXPECT_TRUE(source->woken_by_nobody());
}

// A part is given whole or in pieces, then nothing while the source's pause
// runs, whatever wakes it; the helper's stop cuts the pause short and the
// final part comes next.
TEST(StreamPump, APauseHoldsUntilTheStop) {
    asio::io_context io;
    auto source = std::make_shared<Source>(1h);
    auto pump = std::make_shared<StreamPump>(io.get_executor(), source);
    int ready = 0;
    pump->start([&] { ++ready; });

    EXPECT_EQ(pump->pending(), "part");
    pump->sent(1);
    EXPECT_EQ(pump->pending(), "art") << "the rest of a part comes before the next";
    pump->sent(3);
    EXPECT_EQ(pump->pending(), "");
    EXPECT_FALSE(pump->last());
    source->wake();
    io.poll();
    EXPECT_EQ(ready, 0) << "a wake cut the pause short";
    EXPECT_EQ(source->pulls, 1);

    pump->end();
    EXPECT_EQ(pump->pending(), "final");
    EXPECT_TRUE(pump->last());
    EXPECT_EQ(pump->write_limit(), helper::hub::stream_final_write);
    pump->sent(5);
    EXPECT_EQ(pump->pending(), "");
    EXPECT_EQ(source->pulls, 2) << "the source was asked again after its final part";
}

}  // namespace
