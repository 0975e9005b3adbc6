#include "service/hub/core_slot.hpp"

namespace helper::hub {
namespace {

struct CoreSlot {
    std::mutex mutex;
    std::optional<platform::ChildProcess> record;
};

// Never destroyed: the process may end while a thread still holds the slot.
CoreSlot& core_slot() {
    static auto* slot = new CoreSlot;
    return *slot;
}

}  // namespace

CoreSlotAccess lock_core_slot() {
    auto& slot = core_slot();
    return CoreSlotAccess(std::unique_lock(slot.mutex), slot.record);
}

void stop_recorded_core(CoreSlotAccess& slot) {
    std::optional<platform::ChildProcess> record = std::move(slot.record());
    slot.record().reset();
    if (!record) return;
    // The wait has no time limit: termination cannot be refused by the core
    // (SIGKILL / TerminateProcess through the creator's handle), only delayed
    // while the kernel finishes its I/O, and giving up would either forget a
    // live core or leave the slot occupied.
    record->terminate();
    record->wait();
}

std::string stop_core() {
    auto slot = lock_core_slot();
    stop_recorded_core(slot);
    return {};
}

}  // namespace helper::hub
