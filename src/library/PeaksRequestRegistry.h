#pragma once

#include <juce_core/juce_core.h>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace quorvalen
{

/** Who is told when a file's peaks are ready: a timeline clip ("WAVEFORM_*",
    id = clip id) or the clip editor ("CLIP_EDITOR_PEAKS_READY", id = library item id). */
enum class PeaksWaiterKind
{
    clip = 0,
    editor = 1
};

struct PeaksWaiter
{
    PeaksWaiterKind kind = PeaksWaiterKind::clip;
    juce::String id;

    bool operator== (const PeaksWaiter& other) const noexcept { return kind == other.kind && id == other.id; }
};

/** The waiters of each peaks job that has not answered yet, so that later
    requests for the same file and rate join that job instead of starting
    another. A key lives from its first join until its job takes the waiters.
    Thread: any; the mutex guards only the map and is never held while a job
    computes or broadcasts. */
class PeaksRequestRegistry
{
public:
    struct Joined
    {
        juce::String key;
        bool startsJob = false;  // this join created the key: the caller queues its job
    };

    /** Adds the waiter to the key's list unless an equal waiter is in it already. */
    Joined join (const juce::File& file, int peaksPerSecond, const PeaksWaiter& waiter);

    /** The key's waiters in the order they joined; the key is free afterwards.
        Empty for a key that is not there. */
    std::vector<PeaksWaiter> takeWaiters (const juce::String& key);

private:
    std::mutex mutex;
    std::unordered_map<juce::String, std::vector<PeaksWaiter>> waitersByKey;
};

/** "fullPath|peaksPerSecond", with the path exactly as given: paths that differ
    only in letter case name different files here, and their peaks differ. */
juce::String makePeaksRequestKey (const juce::File& file, int peaksPerSecond);

} // namespace quorvalen
