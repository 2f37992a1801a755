/*
 * Works out how many CPUs and cores the process can keep busy. One step reads the limits from the
 * affinity mask, the kernel's topology files and the cgroup files into a CpuAllowance; the two
 * count functions then only do arithmetic on that struct. A limit that cannot be read stays 0,
 * which the counts treat as unknown or, for the quota, as no limit.
 */
#include "core/UsableCpus.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <utility>

namespace quorvalen
{
namespace
{
/** The cgroup v2 path of this process ("0::/user.slice/…"), empty when it
    has none (cgroup v1 only, or no /proc). */
juce::String ownCgroupPath()
{
    const auto lines = juce::StringArray::fromLines (juce::File ("/proc/self/cgroup").loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWith ("0::"))
            return line.fromFirstOccurrenceOf ("0::", false, false).trim();
    return {};
}

/** The smallest quota from the process's cgroup up to the root: a parent's
    limit binds every cgroup below it. */
double cgroupQuotaCpus()
{
    const auto path = ownCgroupPath();
    if (! path.startsWithChar ('/'))
        return 0;
    const juce::File root ("/sys/fs/cgroup");
    double smallest = 0;
    // For "/a/b" this reads b, a and then the root; quotas of 4 and 2 give 2. The leading slash is
    // cut because getChildFile would take an absolute path as it stands and leave the root.
    for (auto folder = path == "/" ? root : root.getChildFile (path.substring (1));; folder = folder.getParentDirectory())
    {
        // A missing cpu.max loads as empty text, which parses to 0 and is passed over.
        const auto quota = cpuQuotaFromCgroupMax (folder.getChildFile ("cpu.max").loadFileAsString());
        if (quota > 0 && (smallest <= 0 || quota < smallest))
            smallest = quota;
        // The second test ends the walk for a path that leads outside the root, which climbing
        // would never reach.
        if (folder == root || ! folder.isAChildOf (root))
            break;
    }
    return smallest;
}

/** The physical core of a logical CPU: its package and core id; unknown
    when the kernel does not say. */
std::optional<std::pair<int, int>> coreOf (int cpu)
{
    const auto topology = juce::File ("/sys/devices/system/cpu/cpu" + juce::String (cpu) + "/topology");
    // Core ids can repeat from one package to the next, so both numbers are needed to tell cores
    // apart.
    const auto package = topology.getChildFile ("physical_package_id").loadFileAsString().trim();
    const auto core = topology.getChildFile ("core_id").loadFileAsString().trim();
    if (package.isEmpty() || core.isEmpty())
        return std::nullopt;
    return std::pair { package.getIntValue(), core.getIntValue() };
}
} // namespace

int usableCpuCount (const CpuAllowance& allowance) noexcept
{
    if (allowance.affinityCpus <= 0)
        return 0;
    if (allowance.quotaCpus <= 0 || ! std::isfinite (allowance.quotaCpus))
        return allowance.affinityCpus;
    // Capped before the cast, so a huge quota still fits an int. With 8 CPUs in the mask, a quota
    // of 2.5 gives 3 and one of 16 gives 8.
    const double quotaCpus = std::ceil (std::min (allowance.quotaCpus, (double) allowance.affinityCpus));
    return std::max (1, (int) quotaCpus);
}

int usableCoreCount (const CpuAllowance& allowance) noexcept
{
    if (allowance.affinityCores <= 0)
        return 0;
    // With 4 cores, 6 usable CPUs give 4 and 2 give 2. An unknown CPU count still gives 1.
    return std::min (allowance.affinityCores, std::max (1, usableCpuCount (allowance)));
}

double cpuQuotaFromCgroupMax (const juce::String& cpuMaxText) noexcept
{
    const auto fields = juce::StringArray::fromTokens (cpuMaxText.trim(), " ", "");
    // "max 100000" fails the digit test and so counts as no quota.
    if (fields.size() != 2 || ! fields[0].containsOnly ("0123456789") || ! fields[1].containsOnly ("0123456789"))
        return 0;
    const double quotaUs = fields[0].getDoubleValue(), periodUs = fields[1].getDoubleValue();
    return quotaUs > 0 && periodUs > 0 ? quotaUs / periodUs : 0;
}

CpuAllowance readCpuAllowance()
{
    CpuAllowance allowance;
    cpu_set_t mask;
    CPU_ZERO (&mask);
    if (sched_getaffinity (0, sizeof (mask), &mask) == 0)
    {
        // A set, so two logical CPUs that share a core count once.
        std::set<std::pair<int, int>> cores;
        bool coresKnown = true;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        {
            if (! CPU_ISSET (cpu, &mask))
                continue;
            ++allowance.affinityCpus;
            if (const auto core = coreOf (cpu))
                cores.insert (*core);
            else
                coresKnown = false;
        }
        // One CPU without a known core makes the whole count unknown, since the set would come out
        // too small.
        allowance.affinityCores = coresKnown ? (int) cores.size() : 0;
    }
    allowance.quotaCpus = cgroupQuotaCpus();
    return allowance;
}

} // namespace quorvalen
