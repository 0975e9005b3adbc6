#pragma once

namespace helper::platform {

// How many CPUs this process can keep busy at once: those it may run on
// (Linux: its affinity, which taskset, CPUAffinity= and AllowedCPUs= narrow;
// Windows: its affinity mask, or every group's processors when its threads
// span several groups), and no more than its CPU time quota gives, rounded
// up (Linux: the cgroup quota up its tree, v2 or v1; Windows: a job's hard
// CPU rate cap).
// Containers and service managers give a service fewer CPUs than the machine
// has; threads beyond these only take turns. At least 1; what cannot be read
// limits nothing.
unsigned usable_cpus() noexcept;

}  // namespace helper::platform
