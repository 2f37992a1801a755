#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class MasterClockSource;

/** Owns what the recorder hears while it records: the level of the backing
    arrangement under the take and, once it exists, the monitored input, whose
    source will register with the output mixer.

    The master clock is the engine's and must outlive the monitor; the monitor
    only writes its backing level, which the clock ramps to at its next block. */
class InputMonitor
{
public:
    explicit InputMonitor (MasterClockSource& clock);

    /** Thread: message. The whole arrangement's level, 0..1: out of range is
        clamped, and a gain that is not finite silences (a NaN target would
        turn every sample the ramp touches into NaN). */
    void setBackingGain (float gain);

private:
    MasterClockSource& masterClock;

    JUCE_DECLARE_NON_COPYABLE (InputMonitor)
};

} // namespace quorvalen
