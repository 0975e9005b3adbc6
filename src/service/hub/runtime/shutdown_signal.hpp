#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace helper::hub {

// One-shot notification without a value. The receiver completes when the
// sender sends or is discarded; both mean "stop serving".
class ShutdownSignal {
    struct State {
        std::mutex mutex;
        std::condition_variable called;
        bool fired = false;
        std::thread::id firing_thread;
        std::uint64_t next_id = 0;
        std::map<std::uint64_t, std::function<void()>> waiters;
        std::optional<std::uint64_t> running;  // the waiter the firing thread is in

        void fire() {
            std::unique_lock lock(mutex);
            if (fired) return;
            fired = true;
            firing_thread = std::this_thread::get_id();
            while (!waiters.empty()) {
                auto waiter = waiters.extract(waiters.begin());
                running = waiter.key();
                lock.unlock();
                waiter.mapped()();
                // Destroyed before a cancel that waits for it returns: what it
                // captured goes with its subscriber, not later on this thread.
                waiter = {};
                lock.lock();
                running.reset();
                called.notify_all();
            }
        }

        void cancel(std::uint64_t id) {
            std::unique_lock lock(mutex);
            if (waiters.erase(id) != 0) return;
            // Already called, or being called: then its end is waited for,
            // unless this is the call itself.
            if (running == id && firing_thread == std::this_thread::get_id()) return;
            called.wait(lock, [&] { return running != id; });
        }
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&&) noexcept = default;
        ~Sender() {
            if (state_) state_->fire();
        }
        void send() && {
            auto s = std::move(state_);
            s->fire();
        }

    private:
        std::shared_ptr<State> state_;
    };

    // A waiter's registration. Its end takes the waiter back: one not yet
    // called is never called, and one being called on the firing thread has
    // returned (and is destroyed) before the end does. So a waiter may use
    // what its subscriber owns, and a signal that fires after the subscriber
    // is gone touches nothing of it.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(std::shared_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
        Subscription(Subscription&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                state_ = std::move(other.state_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Subscription() { reset(); }

        void reset() {
            if (auto s = std::exchange(state_, nullptr)) s->cancel(id_);
        }

    private:
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        // Calls `fn` once, on the thread that fires, or at once if already
        // fired, unless the subscription ends first.
        [[nodiscard]] Subscription on_fire(std::function<void()> fn) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->fired) {
                    const std::uint64_t id = state_->next_id++;
                    state_->waiters.emplace(id, std::move(fn));
                    return Subscription(state_, id);
                }
            }
            fn();
            return {};
        }

    private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<State>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace helper::hub
