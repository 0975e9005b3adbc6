#pragma once

// The core slot: the one process-wide place that records the launched core.
// Lock order: the core slot lock comes before the log ring lock, never after.

#include "platform/process.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace helper::hub {

// Exclusive access to the slot, held until destroyed.
class CoreSlotAccess {
public:
    // The recorded core, if any: its process and main thread handles.
    std::optional<platform::ChildProcess>& record() noexcept { return *record_; }

private:
    friend CoreSlotAccess lock_core_slot();
    CoreSlotAccess(std::unique_lock<std::mutex> lock, std::optional<platform::ChildProcess>& record)
        : lock_(std::move(lock)), record_(&record) {}

    std::unique_lock<std::mutex> lock_;
    std::optional<platform::ChildProcess>* record_;
};

CoreSlotAccess lock_core_slot();

// With the slot held: terminates the recorded core (exit code 1), waits until
// it has ended and empties the slot. Failures are ignored.
void stop_recorded_core(CoreSlotAccess& slot);

// Stops the recorded core, if any, and returns the (always empty) reply text.
std::string stop_core();

}  // namespace helper::hub
