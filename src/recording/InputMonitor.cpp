/*
 * Keeps one monitor source registered with the output mixer from construction to destruction, and
 * hands the backing level to the master clock through an atomic.
 */
#include "recording/InputMonitor.h"

#include "core/Logger.h"
#include "engine/MasterClockSource.h"
#include "engine/OutputMixer.h"
#include "recording/InputMonitorSource.h"

#include <cmath>

namespace quorvalen
{

InputMonitor::InputMonitor (MasterClockSource& clock, OutputMixer& mixer)
    : masterClock (clock),
      outputMixer (mixer),
      source (std::make_unique<InputMonitorSource>())
{
    if (! outputMixer.addInput (source.get()))
        logMessage (logError, "recording", "no mixer input left for the input monitor; it will be silent");
}

InputMonitor::~InputMonitor()
{
    outputMixer.removeInput (source.get());
    // Runs the mixer's release of the source now, while it still exists.
    outputMixer.collect();
}

InputMonitorSource& InputMonitor::getSource() noexcept
{
    return *source;
}

void InputMonitor::setBackingGain (float gain)
{
    // Tested before the clamp, because `jlimit` compares and a NaN fails both comparisons and
    // passes through. Infinity gives 0 here, not 1.
    masterClock.backingGain.store (std::isfinite (gain) ? juce::jlimit (0.0f, 1.0f, gain) : 0.0f,
                                   std::memory_order_relaxed);
}

} // namespace quorvalen
