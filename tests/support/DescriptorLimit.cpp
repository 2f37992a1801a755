/*
 * Lists the descriptors a process has open, then counts numbers up from 0 until enough unused ones
 * are found.
 */
#include "DescriptorLimit.h"

#include <juce_core/juce_core.h>

#include <set>

namespace quorvalen::test
{
rlim_t limitLeavingFree (pid_t pid, int freeCount)
{
    std::set<int> used;
    for (const auto& entry : juce::File ("/proc/" + juce::String (pid) + "/fd")
                                 .findChildFiles (juce::File::findFilesAndDirectories, false))
        used.insert (entry.getFileName().getIntValue());

    rlim_t limit = 0;
    // With 0, 1, 2 and 4 open, a freeCount of 2 finds 3 and 5 and returns 6.
    for (int unused = 0; unused < freeCount; ++limit)
        if (used.count ((int) limit) == 0)
            ++unused;
    return limit;
}
} // namespace quorvalen::test
