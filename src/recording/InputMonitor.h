#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace quorvalen
{
class MasterClockSource;
class OutputMixer;
class InputMonitorSource;

/** Owns what the recorder hears while it records: the level of the backing
    arrangement under the take, and the monitored input, whose source is an
    input of the output mixer for the monitor's whole life (silent until the
    recorder switches it on).

    The master clock and the mixer are the engine's and must outlive the
    monitor; the monitor only writes its backing level, which the clock ramps
    to at its next block. */
class InputMonitor
{
public:
    /** Thread: message. Registers the source with the mixer at once. */
    InputMonitor (MasterClockSource& clock, OutputMixer& mixer);
    /** Thread: message, once no output block runs (the engine shut its callback down first). */
    ~InputMonitor();

    /** Thread: message. The whole arrangement's level, 0..1: out of range is
        clamped, and a gain that is not finite silences (a NaN target would
        turn every sample the ramp touches into NaN). */
    void setBackingGain (float gain);

    /** Thread: any. What the capture tap feeds and the recorder switches on and off. */
    InputMonitorSource& getSource() noexcept;

private:
    MasterClockSource& masterClock;
    OutputMixer& outputMixer;
    const std::unique_ptr<InputMonitorSource> source;

    JUCE_DECLARE_NON_COPYABLE (InputMonitor)
};

} // namespace quorvalen
