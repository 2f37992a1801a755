#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** How often a job's progress goes out: at most once per interval, by the
    millisecond system timer, the first one an interval after the throttle
    was made. A job reports every step it likes and sends only those the
    throttle lets through, so a fast loop never floods the bridge and a slow
    one still reports. Thread: the one job's that owns it. */
class ProgressThrottle
{
public:
    static constexpr juce::uint32 defaultIntervalMs = 50;

    explicit ProgressThrottle (juce::uint32 intervalMs = defaultIntervalMs)
        : ProgressThrottle (intervalMs, juce::Time::getMillisecondCounter())
    {
    }

    /** Starts at `startMs` on the caller's clock (tests drive one of their own). */
    ProgressThrottle (juce::uint32 intervalMs, juce::uint32 startMs) : interval (intervalMs), lastMs (startMs) {}

    /** Whether a report is due now; when it is, the next one is an interval away. */
    bool isDue() { return isDueAt (juce::Time::getMillisecondCounter()); }

    /** The same at `nowMs` on the clock the throttle started on. The timer
        wraps after 49 days; the unsigned difference does not mind. */
    bool isDueAt (juce::uint32 nowMs)
    {
        if (nowMs - lastMs < interval)
            return false;
        lastMs = nowMs;
        return true;
    }

private:
    const juce::uint32 interval;
    juce::uint32 lastMs;
};

} // namespace quorvalen
