#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace helper::hub {

// One-shot notification without a value. The receiver completes when the
// sender sends or is discarded; both mean "stop serving".
class ShutdownSignal {
    struct State {
        std::mutex mutex;
        bool fired = false;
        std::vector<std::function<void()>> waiters;

        void fire() {
            std::vector<std::function<void()>> run;
            {
                std::lock_guard lock(mutex);
                if (fired) return;
                fired = true;
                run.swap(waiters);
            }
            for (auto& w : run) w();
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

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
        // Calls `fn` once, on the thread that fires, or at once if already fired.
        void on_fire(std::function<void()> fn) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->fired) {
                    state_->waiters.push_back(std::move(fn));
                    return;
                }
            }
            fn();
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
