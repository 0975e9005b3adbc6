#pragma once

// The Windows sources of the usable CPU count, from the values the system
// gives, so that crafted ones can be tried.

#include <cstdint>
#include <optional>

namespace helper::platform {

// The processors a process may run on: those of its affinity mask, or, when
// its threads span several processor groups (the mask then reads 0), every
// active processor of the machine.
unsigned cpus_of_affinity(std::uint64_t process_mask, unsigned all_groups);

// The CPUs a job's CPU rate control keeps busy at most, rounded up, from its
// JOBOBJECT_CPU_RATE_CONTROL_INFORMATION (flags, and the rate word, which
// holds MinRate and MaxRate with the min-max flag). The rate counts cycles
// per 10,000 of all the machine's processors; only a hard cap limits: a
// weight shares what is free. None without a cap.
std::optional<unsigned> cpus_of_cpu_rate(std::uint32_t flags, std::uint32_t rate, unsigned machine);

}  // namespace helper::platform
