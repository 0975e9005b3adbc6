#include "service/hub/core/core_slot.hpp"

namespace helper::hub {

std::optional<std::optional<std::uint32_t>> CoreRecord::ended() const {
    std::lock_guard lock(mutex_);
    if (!ended_) return std::nullopt;
    return status_ ? std::optional<std::uint32_t>(status_->code) : std::nullopt;
}

std::optional<std::optional<platform::ExitStatus>> CoreRecord::exit_status() const {
    std::lock_guard lock(mutex_);
    if (!ended_) return std::nullopt;
    return status_;
}

void CoreRecord::mark_asked(EndCause cause) {
    std::lock_guard lock(mutex_);
    if (!ended_) asked_ = cause;
}

EndCause CoreRecord::asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

std::optional<std::uint32_t> CoreRecord::wait_for_end() {
    std::unique_lock lock(mutex_);
    if (!watched_ && !ended_) {
        lock.unlock();
        // Nobody is told: only a stop waits here, and it has emptied the slot,
        // which the watchers have heard already.
        record_end(process_.wait_status());
        lock.lock();
    }
    ended_cv_.wait(lock, [this] { return ended_; });
    return status_ ? std::optional<std::uint32_t>(status_->code) : std::nullopt;
}

void CoreRecord::reap() { record_end(process_.wait_status()); }

void CoreRecord::mark_watched() {
    std::lock_guard lock(mutex_);
    watched_ = true;
}

void CoreRecord::record_end(const boost::system::result<platform::ExitStatus, platform::OsError>& waited) {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        status_ = waited ? std::optional<platform::ExitStatus>(*waited) : std::nullopt;
    }
    ended_cv_.notify_all();
}

CoreSlotAccess CoreSlot::lock() { return CoreSlotAccess(*this); }

void CoreSlot::publish() {
    std::lock_guard lock(view_mutex_);
    view_ = record_;
}

std::shared_ptr<const CoreRecord> CoreSlot::view() const {
    std::lock_guard lock(view_mutex_);
    return view_;
}

CoreState CoreSlot::state_of(const CoreRecord* record) {
    if (record == nullptr) return {};
    CoreState state;
    state.phase = CoreState::Phase::running;
    state.pid = record->id();
    state.run = record->launch().run;
    if (const auto ended = record->exit_status()) {
        state.phase = CoreState::Phase::exited;
        if (*ended) {
            state.exit_code = (*ended)->code;
            state.signal = (*ended)->signal;
        }
    }
    return state;
}

void CoreSlotAccess::store(platform::ChildProcess process, CoreLaunch launch) {
    slot_.record_ = std::make_shared<CoreRecord>(std::move(process), std::move(launch));
    if (slot_.watch_(slot_.record_)) slot_.record_->mark_watched();
    slot_.publish();
    slot_.changed_();
}

std::shared_ptr<CoreRecord> CoreSlotAccess::take(bool announce) {
    std::shared_ptr<CoreRecord> taken = std::move(slot_.record_);
    slot_.record_.reset();
    if (announce && taken) this->announce();
    return taken;
}

void CoreSlotAccess::announce() {
    slot_.publish();
    slot_.changed_();
}

void stop_recorded_core(CoreSlotAccess& slot, EndCause cause, bool announce) {
    const std::shared_ptr<CoreRecord> record = slot.take(announce);
    if (!record) return;
    record->mark_asked(cause);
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
