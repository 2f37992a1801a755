/*
 * Records clock pairs in a fixed table that one thread writes and others copy without locks. A
 * version counter brackets each change, odd during it and even after it, and a reader repeats its
 * copy until it sees the same even version before and after.
 */
#include "engine/SampleClockHistory.h"

namespace quorvalen
{

void SampleClockHistory::reset() noexcept
{
    // Old entries stay in the table; the published count of 0 is what hides them.
    version.fetch_add (1, std::memory_order_acq_rel);
    count = 0;
    stride = 1;
    sinceLast = 0;
    published.store (0, std::memory_order_relaxed);
    version.fetch_add (1, std::memory_order_release);
}

void SampleClockHistory::store (int index, int64_t samplePosition, int64_t ticks) noexcept
{
    entries[(std::size_t) index].samplePosition.store (samplePosition, std::memory_order_relaxed);
    entries[(std::size_t) index].ticks.store (ticks, std::memory_order_relaxed);
}

void SampleClockHistory::add (int64_t samplePosition, int64_t ticks) noexcept
{
    // With a stride of 4, three calls return here and the fourth stores its pair.
    if (++sinceLast < stride)
        return;
    sinceLast = 0;

    // Turns the version odd before any entry changes; the release increment at the end makes it
    // even once the writes are done.
    version.fetch_add (1, std::memory_order_acq_rel);
    if (count >= capacity)
    {
        // Every second pair stays, moved to the front; the rest is overwritten.
        for (int i = 0; i < capacity / 2; ++i)
            store (i, entries[(std::size_t) (2 * i)].samplePosition.load (std::memory_order_relaxed),
                   entries[(std::size_t) (2 * i)].ticks.load (std::memory_order_relaxed));
        // A full table drops from 4096 pairs to 2048. Doubling the stride matches the new spacing,
        // so old and new pairs stay evenly spread.
        count = capacity / 2;
        stride *= 2;
    }
    store (count, samplePosition, ticks);
    ++count;
    published.store (count, std::memory_order_relaxed);
    version.fetch_add (1, std::memory_order_release);
}

int SampleClockHistory::copyPublished (Points& out) const noexcept
{
    for (;;)
    {
        const auto before = version.load (std::memory_order_acquire);
        if ((before & 1u) != 0)
            continue;
        const auto n = published.load (std::memory_order_relaxed);
        for (int i = 0; i < n; ++i)
            out[(std::size_t) i] = { entries[(std::size_t) i].samplePosition.load (std::memory_order_relaxed),
                                entries[(std::size_t) i].ticks.load (std::memory_order_relaxed) };
        // Keeps the relaxed entry reads above from moving past the second version check, which
        // would let a torn copy pass as consistent.
        std::atomic_thread_fence (std::memory_order_acquire);
        if (version.load (std::memory_order_relaxed) == before)
            return n;
    }
}

} // namespace quorvalen
