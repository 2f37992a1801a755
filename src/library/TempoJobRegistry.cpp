/*
 * Keeps the in-flight, cancelled and hand-set records behind one mutex. tryBegin claims an item
 * and returns its current count, and end releases it. A job compares that count with a later
 * manualTempoGeneration to learn whether its result is stale.
 */
#include "library/TempoJobRegistry.h"

namespace quorvalen
{

std::optional<std::int64_t> TempoJobRegistry::tryBegin (const juce::String& itemId)
{
    const std::lock_guard lock (mutex);
    if (! inFlight.insert (itemId).second)
        return std::nullopt;
    const auto found = manualTempoGenerations.find (itemId);
    // A count of 0 still fills the optional, so only a refused start tests as false.
    return found == manualTempoGenerations.end() ? 0 : found->second;
}

void TempoJobRegistry::end (const juce::String& itemId)
{
    const std::lock_guard lock (mutex);
    inFlight.erase (itemId);
    cancelled.erase (itemId);
}

void TempoJobRegistry::cancel (const juce::String& itemId)
{
    const std::lock_guard lock (mutex);
    // A cancellation recorded with no job in flight would stop the item's next one.
    if (inFlight.count (itemId) > 0)
        cancelled.insert (itemId);
}

bool TempoJobRegistry::isCancelled (const juce::String& itemId) const
{
    const std::lock_guard lock (mutex);
    return cancelled.count (itemId) > 0;
}

bool TempoJobRegistry::isInFlight (const juce::String& itemId) const
{
    const std::lock_guard lock (mutex);
    return inFlight.count (itemId) > 0;
}

std::int64_t TempoJobRegistry::manualTempoGeneration (const juce::String& itemId) const
{
    const std::lock_guard lock (mutex);
    const auto found = manualTempoGenerations.find (itemId);
    return found == manualTempoGenerations.end() ? 0 : found->second;
}

void TempoJobRegistry::countManualTempo (const juce::String& itemId)
{
    const std::lock_guard lock (mutex);
    ++manualTempoGenerations[itemId];
}

} // namespace quorvalen
