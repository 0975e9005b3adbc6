/*
 * Works out how many processors this process can keep busy: the smallest of the machine's active
 * processors, those in its affinity mask and the share its job's CPU rate cap allows. usable_cpus
 * asks Windows for the raw values and leaves the arithmetic to two functions that make no system
 * calls. A query that fails leaves the count as it stood.
 */
#include "platform/cpu_count.hpp"

#include "platform/win32/cpu_limits.hpp"

#include <windows.h>

#include <algorithm>
#include <bit>

namespace helper::platform {

namespace {

constexpr std::uint32_t rate_enable = 0x1;      // JOB_OBJECT_CPU_RATE_CONTROL_ENABLE
constexpr std::uint32_t rate_hard_cap = 0x4;    // JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP
constexpr std::uint32_t rate_min_max = 0x10;    // JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE
constexpr std::uint32_t whole_machine = 10000;  // cycles per 10,000

}  // namespace

unsigned cpus_of_affinity(std::uint64_t process_mask, unsigned all_groups) {
    return process_mask != 0 ? static_cast<unsigned>(std::popcount(process_mask)) : all_groups;
}

std::optional<unsigned> cpus_of_cpu_rate(std::uint32_t flags, std::uint32_t rate, unsigned machine) {
    if ((flags & rate_enable) == 0) return std::nullopt;
    std::uint32_t cap = 0;
    if (flags & rate_hard_cap) cap = rate;
    else if (flags & rate_min_max) cap = rate >> 16;  // MaxRate, the high word
    else return std::nullopt;
    // A cap of 10000 or more allows the whole machine, so it limits nothing.
    if (cap == 0 || cap >= whole_machine) return std::nullopt;
    // Widened to 64 bits so the product cannot wrap. A rate of 2500 on 6 processors gives 15000,
    // and (15000 + 9999) / 10000 rounds up to 2.
    const std::uint64_t busy = std::uint64_t{cap} * machine;
    return static_cast<unsigned>(std::max<std::uint64_t>(1, (busy + whole_machine - 1) / whole_machine));
}

unsigned usable_cpus() noexcept {
    // The call returns 0 on failure; 1 is then assumed.
    const unsigned machine = std::max<DWORD>(1, ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    unsigned cpus = machine;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask))
        cpus = std::min(machine, cpus_of_affinity(process_mask, machine));
    // A null handle asks about the job the process is in; outside one the
    // query fails and nothing limits.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr)) {
        if (const auto capped = cpus_of_cpu_rate(rate.ControlFlags, rate.CpuRate, machine))
            cpus = std::min(cpus, *capped);
    }
    return std::max(1u, cpus);
}

}  // namespace helper::platform
