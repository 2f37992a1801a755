#pragma once

#include <juce_core/juce_core.h>
#include <map>
#include <mutex>

namespace quorvalen
{

/** Files whose peaks are being computed, so later requests for the same file
    and rate wait for that job instead of starting another. Thread: any. */
class PeaksRequestRegistry
{
public:
    std::mutex mutex;
    std::map<juce::String, int> inFlight;  // key: file path and rate; value: waiters
};

} // namespace quorvalen
