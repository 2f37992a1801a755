#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace quorvalen
{

/** Which library items have a tempo detection queued or running (at most one
    each), and how many tempos the user has set by hand on each item. A job notes
    the item's count when it is queued; a different count when it finishes means
    the user set a tempo meanwhile, and the hand-set one wins.
    Thread: any; the mutex guards only the two containers and is never held while
    calling out (project, caches, pool). */
class TempoJobRegistry
{
public:
    /** Marks the item in flight and returns its hand-set count to compare at the
        end; nothing when a job for it is in flight already (the start is dropped,
        not queued). */
    std::optional<std::int64_t> tryBegin (const juce::String& itemId);

    /** The item is no longer in flight, and a cancellation of it is
        forgotten; nothing when it was not. */
    void end (const juce::String& itemId);

    /** Asks the item's job in flight to stop at its next check (the item was
        removed); nothing when none is in flight. The item stays in flight
        until the job ends. */
    void cancel (const juce::String& itemId);
    bool isCancelled (const juce::String& itemId) const;

    bool isInFlight (const juce::String& itemId) const;

    /** How many hand-set tempos were applied to the item; 0 for one never set. */
    std::int64_t manualTempoGeneration (const juce::String& itemId) const;

    /** Counts one hand-set tempo, before it is written to the item, so a job
        finishing in between already sees it as stale. Entries are kept for the
        life of the registry. */
    void countManualTempo (const juce::String& itemId);

private:
    mutable std::mutex mutex;
    std::set<juce::String> inFlight;
    std::set<juce::String> cancelled;
    std::map<juce::String, std::int64_t> manualTempoGenerations;
};

} // namespace quorvalen
