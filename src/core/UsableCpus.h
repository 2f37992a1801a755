#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** The CPUs a thread of this process may run on, as the system limits them:
    its affinity mask (taskset, a container's cpuset) and the CPU time its
    cgroup grants (cgroup v2 "cpu.max", a container's --cpus). */
struct CpuAllowance
{
    int affinityCpus = 0;   // logical CPUs in the mask; 0: unknown
    int affinityCores = 0;  // distinct physical cores among them; 0: unknown
    double quotaCpus = 0;   // CPU time per wall-clock time the cgroups allow; 0: no quota
};

/** How many CPUs the allowance lets run at once: the mask, fewer when the
    quota grants less time (rounded up: 2.5 CPUs of time keep 3 busy part of
    the time). 0 when the mask is unknown. */
int usableCpuCount (const CpuAllowance& allowance) noexcept;

/** Physical cores among the usable CPUs: the mask's cores, no more than the
    usable count. 0 when unknown. */
int usableCoreCount (const CpuAllowance& allowance) noexcept;

/** The CPU time a cgroup v2 "cpu.max" text grants ("200000 100000" is 2
    CPUs); 0 for "max …" (no quota) and for text that is not a quota. */
double cpuQuotaFromCgroupMax (const juce::String& cpuMaxText) noexcept;

/** The calling thread's allowance, read now (threads it starts inherit its
    mask): the mask from sched_getaffinity, its cores from the kernel's CPU
    topology, and the smallest quota of the process's cgroup and the cgroups
    above it. Thread: any but audio (it reads files). */
CpuAllowance readCpuAllowance();

} // namespace quorvalen
