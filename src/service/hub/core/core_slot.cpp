#include "service/hub/core/core_slot.hpp"

namespace helper::hub {

std::optional<std::optional<std::uint32_t>> CoreRecord::ended() const {
    std::lock_guard lock(mutex_);
    if (!ended_) return std::nullopt;
    return exit_code_;
}

std::optional<std::uint32_t> CoreRecord::wait_for_end() {
    std::unique_lock lock(mutex_);
    if (!watched_ && !ended_) {
        lock.unlock();
        // Nobody is told: only a stop waits here, and it has emptied the slot,
        // which the watchers have heard already.
        record_end(process_.wait());
        lock.lock();
    }
    ended_cv_.wait(lock, [this] { return ended_; });
    return exit_code_;
}

void CoreRecord::reap() { record_end(process_.wait()); }

void CoreRecord::mark_watched() {
    std::lock_guard lock(mutex_);
    watched_ = true;
}

void CoreRecord::record_end(const boost::system::result<std::uint32_t, platform::OsError>& waited) {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        exit_code_ = waited ? std::optional<std::uint32_t>(*waited) : std::nullopt;
    }
    ended_cv_.notify_all();
}

CoreSlotAccess CoreSlot::lock() { return CoreSlotAccess(*this); }

void CoreSlot::publish() {
    std::lock_guard lock(view_mutex_);
    view_ = record_;
}

CoreState CoreSlot::state() const {
    std::shared_ptr<CoreRecord> record;
    {
        std::lock_guard lock(view_mutex_);
        record = view_;
    }
    if (!record) return {};
    CoreState state{CoreState::Phase::running, record->id(), std::nullopt};
    if (const auto ended = record->ended()) {
        state.phase = CoreState::Phase::exited;
        state.exit_code = *ended;
    }
    return state;
}

void CoreSlotAccess::store(platform::ChildProcess process) {
    slot_.record_ = std::make_shared<CoreRecord>(std::move(process));
    if (slot_.watch_(slot_.record_)) slot_.record_->mark_watched();
    slot_.publish();
    slot_.changed_();
}

std::shared_ptr<CoreRecord> CoreSlotAccess::take() {
    std::shared_ptr<CoreRecord> taken = std::move(slot_.record_);
    slot_.record_.reset();
    slot_.publish();
    if (taken) slot_.changed_();
    return taken;
}

void stop_recorded_core(CoreSlotAccess& slot) {
    const std::shared_ptr<CoreRecord> record = slot.take();
    if (!record) return;
    // Also for a core that has ended: what it started may run on. The signal
    // reaches neither an ended core's number nor a stranger's (process.hpp).
    // The wait has no time limit: termination cannot be refused by the core
    // (SIGKILL / TerminateProcess through the creator's handle), only delayed
    // while the kernel finishes its I/O, and giving up would either forget a
    // live core or leave the slot occupied.
    record->terminate();
    record->wait_for_end();
    record->wait_for_containment();
}

}  // namespace helper::hub
