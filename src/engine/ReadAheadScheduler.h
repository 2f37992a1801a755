#pragma once

#include "engine/Published.h"

#include <juce_core/juce_core.h>
#include <atomic>
#include <memory>
#include <vector>

namespace quorvalen
{
class ReadAheadSource;

/** Keeps every registered ReadAheadSource filled from the engine's one
    read-ahead thread: each slice renders one chunk for the source with the
    least audio ahead of its audio thread, so the source nearest to starving
    is always served next.

    The source list is published to the slices (never locked); a slice holds
    the list it acquired until it returns. What a slice can reach besides the
    list (removed sources and their upstream chains, a source's parameter
    objects) is retired here and freed by collect() only once no slice can
    still be using it; nobody waits for a slice to finish.

    Thread: message for everything public. */
class ReadAheadScheduler final : private juce::TimeSliceClient
{
public:
    /** How long the thread rests when every source is full: the audio
        threads drain a chunk in about this long. A retarget does not wait it
        out (see wake). */
    static constexpr int defaultIdleWaitMs = 1;

    /** Serves its sources from the thread (not owned) once it runs. */
    explicit ReadAheadScheduler (juce::TimeSliceThread& thread, int idleWaitMs = defaultIdleWaitMs);
    /** Leaves the thread (waiting for a slice in progress), then frees
        everything retired. */
    ~ReadAheadScheduler() override;

    /** Not owned; stays reachable from slices until removed and retired.
        From now on every retarget of the source wakes the thread. */
    void addSource (ReadAheadSource& source);
    /** Slices that start after this no longer render the source; hand the
        source and what it renders to retire() to free them. */
    void removeSource (ReadAheadSource& source);

    /** Runs the next slice at once instead of after the thread's rest: a
        retargeted source has nothing buffered, and the audio thread's next
        block may come within a millisecond. A slice running meanwhile does
        not rest after it either. Takes the thread's list lock. */
    void wake();

    /** Something a slice may still render with, unlinked by removeSource or
        by a publication: freed once every slice that could reach it is over. */
    template <typename U>
    void retire (std::unique_ptr<U> object)
    {
        sources.retire (std::move (object));
    }

    /** An object a source still in the list reached through a pointer that
        the caller has just replaced with a sequentially consistent store (a
        clip's envelope or stretcher): freed once every slice that began
        before that store is over. The source must load such a pointer
        sequentially consistent too, once per render: a weaker load could
        still see the old pointer in a slice that began after the store. */
    template <typename U>
    void retireReplaced (std::unique_ptr<U> object)
    {
        sources.retireUnlinked (std::move (object));
    }

    /** Frees what no slice can still reach; never waits. The engine's
        reclaim timer calls it. */
    void collect() { sources.collect(); }
    size_t getRetiredCount() const noexcept { return sources.getPendingCount(); }

private:
    using SourceList = std::vector<ReadAheadSource*>;

    /** Thread: read-ahead. */
    int useTimeSlice() override;
    void publish (SourceList next);

    juce::TimeSliceThread& thread;
    const int idleWaitMs;
    Published<SourceList> sources;
    std::atomic<bool> wakeRequested { false };

    JUCE_DECLARE_NON_COPYABLE (ReadAheadScheduler)
};

} // namespace quorvalen
