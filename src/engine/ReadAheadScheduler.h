#pragma once

#include "engine/Published.h"

#include <juce_core/juce_core.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvalen
{
class ReadAheadSource;

/** A registered source's bit in its scheduler's map of sources that may need
    filling. The source raises it after every change that can give the
    read-ahead work again: a retarget or park (from the message thread) and a
    block that read on in a fill that has not ended (from the audio thread).
    Owned by the scheduler, at a fixed address for the scheduler's life. */
class ReadAheadSignal
{
public:
    /** Thread: any, the audio thread too: at most two atomic
        read-modify-writes, never a lock or a wait. */
    void raise() const noexcept;

private:
    friend class ReadAheadScheduler;
    std::atomic<uint64_t>* word = nullptr;
    std::atomic<bool>* pageRaised = nullptr;
    uint64_t mask = 0;
    uint32_t slot = 0;
};

/** Keeps every registered ReadAheadSource filled from the engine's one
    read-ahead thread: each slice renders one chunk for the source with the
    least audio ahead of its audio thread, so the source nearest to starving
    is always served next.

    A slice looks only at the sources that may need filling: those raised
    since the last slice, and those it found with work last time. A source
    found parked, ended or full drops out until it raises its signal again,
    so a large arrangement's parked clips cost a slice nothing.

    Each source has a slot: its pointer, which slices load and removeSource
    clears, and its signal bit. Adding and removing take a slot and give it
    back, with no copy of the others. What a slice can reach besides the
    slots (removed sources and their upstream chains, a source's parameter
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
        everything retired. No audio thread may still render a source that
        was ever registered: its signal goes with the scheduler. */
    ~ReadAheadScheduler() override;

    /** Not owned; stays reachable from slices until removed and retired.
        From now on every retarget of the source wakes the thread. Throws
        when maxSources are registered already. */
    void addSource (ReadAheadSource& source);
    /** Slices that start after this no longer render the source; hand the
        source and what it renders to retire() to free them. */
    void removeSource (ReadAheadSource& source);

    /** Runs the next slice at once instead of after the thread's rest: a
        retargeted source has nothing buffered, and the audio thread's next
        block may come within a millisecond. A slice running meanwhile does
        not rest after it either. Takes the thread's list lock. */
    void wake();

    /** Something a slice may still render with, unlinked by removeSource:
        freed once every slice that could reach it is over. */
    template <typename U>
    void retire (std::unique_ptr<U> object)
    {
        reclaimer.retire (std::move (object));
    }

    /** An object a source still registered reached through a pointer that
        the caller has just replaced with a sequentially consistent store (a
        clip's envelope or stretcher): freed once every slice that began
        before that store is over. The source must load such a pointer
        sequentially consistent too, once per render: a weaker load could
        still see the old pointer in a slice that began after the store. */
    template <typename U>
    void retireReplaced (std::unique_ptr<U> object)
    {
        reclaimer.advanceGeneration();
        reclaimer.retire (std::move (object));
    }

    /** Frees what no slice can still reach; never waits. The engine's
        reclaim timer calls it. */
    void collect() { reclaimer.collect(); }
    size_t getRetiredCount() const noexcept { return reclaimer.getPendingCount(); }

    static constexpr int slotsPerPage = 1024;
    static constexpr int maxPages = 1024;
    /** The most sources registered at once. */
    static constexpr size_t maxSources = (size_t) slotsPerPage * maxPages;

private:
    struct Page;

    /** Thread: read-ahead. */
    int useTimeSlice() override;
    /** Lists every slot raised since the last call. Thread: read-ahead. */
    void listRaisedSlots();

    /** The slot's page, when it has been made. */
    bool ownsSignal (const ReadAheadSignal* signal) const noexcept;

    juce::TimeSliceThread& thread;
    const int idleWaitMs;
    Reclaimer reclaimer;  // the slices are its reader

    // Pages are made on the message thread, published by pageCount, and live
    // as long as the scheduler: a signal raised late still lands in one.
    std::vector<std::unique_ptr<Page>> ownedPages;  // message thread
    std::array<std::atomic<Page*>, maxPages> pages {};
    std::atomic<int> pageCount { 0 };
    std::vector<uint32_t> freeSlots;  // message thread; taken from the back

    std::vector<uint32_t> listed;  // read-ahead thread: the slots a slice looks at
    std::atomic<bool> wakeRequested { false };

    JUCE_DECLARE_NON_COPYABLE (ReadAheadScheduler)
};

} // namespace quorvalen
