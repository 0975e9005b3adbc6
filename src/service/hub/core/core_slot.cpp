#include "service/hub/core/core_slot.hpp"

#include "service/hub/core/event_hub.hpp"

#include <system_error>
#include <thread>

namespace helper::hub {
namespace {

struct CoreSlot {
    std::mutex mutex;
    std::shared_ptr<CoreRecord> record;
    // The same record as seen by core_state(), under a lock of its own that
    // nobody holds while waiting, so a reader never waits for a stop.
    std::mutex view_mutex;
    std::shared_ptr<CoreRecord> view;
};

// Never destroyed: the process may end while a thread still holds the slot.
CoreSlot& core_slot() {
    static auto* slot = new CoreSlot;
    return *slot;
}

void publish(CoreSlot& slot) {
    std::lock_guard lock(slot.view_mutex);
    slot.view = slot.record;
}

}  // namespace

std::optional<std::optional<std::uint32_t>> CoreRecord::ended() const {
    std::lock_guard lock(mutex_);
    if (!ended_) return std::nullopt;
    return exit_code_;
}

std::optional<std::uint32_t> CoreRecord::wait_for_end() {
    std::unique_lock lock(mutex_);
    if (!watched_ && !ended_) {
        lock.unlock();
        record_end(process_.wait());
        lock.lock();
    }
    ended_cv_.wait(lock, [this] { return ended_; });
    return exit_code_;
}

void CoreRecord::record_end(const boost::system::result<std::uint32_t, platform::OsError>& waited) {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        exit_code_ = waited ? std::optional<std::uint32_t>(*waited) : std::nullopt;
    }
    ended_cv_.notify_all();
    event_hub().core_changed();  // tells event streams, if this core is still the recorded one
}

void CoreRecord::start_waiter(const std::shared_ptr<CoreRecord>& self) {
    // One thread per core, and there is at most one core (plus one being
    // stopped): the wait blocks, so it cannot share the event loops.
    try {
        std::thread([self] { self->record_end(self->process_.wait()); }).detach();
        std::lock_guard lock(mutex_);
        watched_ = true;
    } catch (const std::system_error&) {
        // The stop reaps the core itself instead.
    }
}

const std::shared_ptr<CoreRecord>& CoreSlotAccess::record() const noexcept { return core_slot().record; }

void CoreSlotAccess::store(platform::ChildProcess process) {
    auto& slot = core_slot();
    slot.record = std::make_shared<CoreRecord>(std::move(process));
    slot.record->start_waiter(slot.record);
    publish(slot);
    event_hub().core_changed();
}

std::shared_ptr<CoreRecord> CoreSlotAccess::take() {
    auto& slot = core_slot();
    std::shared_ptr<CoreRecord> taken = std::move(slot.record);
    slot.record.reset();
    publish(slot);
    if (taken) event_hub().core_changed();
    return taken;
}

CoreSlotAccess lock_core_slot() { return CoreSlotAccess(std::unique_lock(core_slot().mutex)); }

void stop_recorded_core(CoreSlotAccess& slot) {
    const std::shared_ptr<CoreRecord> record = slot.take();
    if (!record) return;
    // An ended core has been reaped: there is nothing to signal, and its
    // number may already belong to another process.
    if (record->ended()) return;
    // The wait has no time limit: termination cannot be refused by the core
    // (SIGKILL / TerminateProcess through the creator's handle), only delayed
    // while the kernel finishes its I/O, and giving up would either forget a
    // live core or leave the slot occupied.
    record->terminate();
    record->wait_for_end();
}

std::string stop_core() {
    auto slot = lock_core_slot();
    stop_recorded_core(slot);
    return {};
}

CoreState core_state() {
    std::shared_ptr<CoreRecord> record;
    {
        auto& slot = core_slot();
        std::lock_guard lock(slot.view_mutex);
        record = slot.view;
    }
    if (!record) return {};
    CoreState state{CoreState::Phase::running, record->id(), std::nullopt};
    if (const auto ended = record->ended()) {
        state.phase = CoreState::Phase::exited;
        state.exit_code = *ended;
    }
    return state;
}

}  // namespace helper::hub
