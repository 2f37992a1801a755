#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** A clock that never goes backwards, in whole microseconds from an arbitrary
    origin. Code that stamps gestures or measures gaps between them reads one
    it is handed, so a test can step time by hand instead of sleeping. */
class MonotonicClock
{
public:
    virtual ~MonotonicClock() = default;

    /** Thread: any. Never smaller than an earlier reading. */
    virtual juce::int64 nowUs() const = 0;
};

/** Thread: any. The process's steady clock; one instance lives for the process. */
const MonotonicClock& steadyClock();

} // namespace quorvalen
