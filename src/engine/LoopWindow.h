#pragma once

#include "engine/TimelineSamples.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace quorvalen
{

/** The timeline loop as the audio side plays it: the master clock wraps its
    position when a block crosses the loop end, and the clips' read-ahead
    renders the loop start right after the loop end, so the wrap needs no
    message-thread step and no discarded read-ahead.

    Held in ms, so that a change of the device rate needs no rewrite; both
    sides convert with the rate they run at, the same way. A loop shorter
    than minLoopSamples is not wrapped here (a block could cross its end
    twice); the transport's loop timer jumps back for those.

    One writer (the transport, on the message thread), any number of readers
    on any thread. A read never waits: one that overlaps a write finds no
    loop. The writer retargets the clips after every change, so a read-ahead
    that caught a write half done is replaced at once. */
class LoopWindow
{
public:
    static constexpr int64_t minLoopSamples = 8192;

    struct Span
    {
        int64_t startSamples = 0, endSamples = 0;

        bool isLoop() const noexcept { return endSamples > startSamples; }
        int64_t lengthSamples() const noexcept { return endSamples - startSamples; }
        bool operator== (const Span& other) const noexcept
        {
            return startSamples == other.startSamples && endSamples == other.endSamples;
        }
    };

    /** As every timeline position, from 0 on. */
    static int64_t msToSamples (double ms, double rateHz) noexcept
    {
        return timelineMsToSamples (std::max (ms, 0.0), rateHz);
    }

    /** Thread: message. An end not after the start removes the loop. */
    void set (double startMs, double endMs) noexcept
    {
        const auto begun = sequence.load (std::memory_order_relaxed) + 1;
        sequence.store (begun, std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        loopStartMs.store (startMs, std::memory_order_relaxed);
        loopEndMs.store (endMs, std::memory_order_relaxed);
        sequence.store (begun + 1, std::memory_order_release);
    }

    void clear() noexcept { set (0.0, 0.0); }

    /** Thread: any. The loop in samples at the rate; no loop when there is
        none, it is shorter than minLoopSamples, or a write is under way. */
    Span read (double rateHz) const noexcept
    {
        const auto before = sequence.load (std::memory_order_acquire);
        const double startMs = loopStartMs.load (std::memory_order_relaxed);
        const double endMs = loopEndMs.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        if ((before & 1) != 0 || sequence.load (std::memory_order_relaxed) != before)
            return {};

        const Span span { msToSamples (startMs, rateHz), msToSamples (endMs, rateHz) };
        return span.lengthSamples() >= minLoopSamples ? span : Span {};
    }

private:
    std::atomic<uint32_t> sequence { 0 };
    std::atomic<double> loopStartMs { 0.0 }, loopEndMs { 0.0 };
};

} // namespace quorvalen
