/*
 * Lets requests for one file and rate share a job: joining and taking the list with its key run
 * under one mutex, so a waiter lands either in the list being answered or in a new job's.
 */
#include "library/PeaksRequestRegistry.h"

#include <algorithm>

namespace quorvalen
{

juce::String makePeaksRequestKey (const juce::File& file, int peaksPerSecond)
{
    return file.getFullPathName() + "|" + juce::String (peaksPerSecond);
}

PeaksRequestRegistry::Joined PeaksRequestRegistry::join (const juce::File& file, int peaksPerSecond,
                                                         const PeaksWaiter& waiter)
{
    Joined joined { makePeaksRequestKey (file, peaksPerSecond) };

    const std::lock_guard<std::mutex> lock (mutex);
    // An existing list is left as it is and inserted is false: of two joins for "/a.wav|500", only
    // the first gets startsJob.
    auto [entry, inserted] = waitersByKey.try_emplace (joined.key);
    auto& waiters = entry->second;
    if (std::find (waiters.begin(), waiters.end(), waiter) == waiters.end())
        waiters.push_back (waiter);

    joined.startsJob = inserted;
    return joined;
}

std::vector<PeaksWaiter> PeaksRequestRegistry::takeWaiters (const juce::String& key)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto entry = waitersByKey.find (key);
    if (entry == waitersByKey.end())
        return {};

    auto waiters = std::move (entry->second);
    waitersByKey.erase (entry);
    return waiters;
}

} // namespace quorvalen
