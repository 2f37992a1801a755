#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvalen
{

/** Pairs of (samples processed, high-resolution tick count) taken by a device
    thread while it runs, from which the device's real sample clock is
    estimated. A fixed table: when it is full it keeps every second pair and
    from then on takes a pair every second call as often, so a long run keeps
    at most `capacity` pairs spread over its whole length. One thread adds
    (the device's); any thread may copy what is published, also while pairs
    are being added. Real-time safe: no allocation, no lock. */
class SampleClockHistory
{
public:
    static constexpr int capacity = 4096;

    struct Point
    {
        int64_t samplePosition = 0;
        int64_t ticks = 0;
    };
    using Points = std::array<Point, capacity>;

    /** Empties the history. Thread: the adding one, or any while none adds. */
    void reset() noexcept;

    /** One call per accepted block: `samplePosition` is the samples processed
        before the block, `ticks` the block's tick count. Thread: the adding one. */
    void add (int64_t samplePosition, int64_t ticks) noexcept;

    /** Copies the published pairs into `out` and returns how many there are,
        a consistent set even while pairs are being added. Thread: any. */
    int copyPublished (Points& out) const noexcept;

private:
    struct Entry
    {
        std::atomic<int64_t> samplePosition { 0 };
        std::atomic<int64_t> ticks { 0 };
    };

    void store (int index, int64_t samplePosition, int64_t ticks) noexcept;

    std::array<Entry, capacity> entries;
    int count = 0;      // pairs in use; the adding thread only
    int stride = 1;     // calls per pair
    int sinceLast = 0;  // calls since the last pair
    std::atomic<int> published { 0 };
    /** Odd while the adding thread changes the table: a copy taken meanwhile is taken again. */
    std::atomic<uint32_t> version { 0 };
};

} // namespace quorvalen
