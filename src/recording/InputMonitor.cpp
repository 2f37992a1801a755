#include "recording/InputMonitor.h"

#include "engine/MasterClockSource.h"

#include <cmath>

namespace quorvalen
{

InputMonitor::InputMonitor (MasterClockSource& clock) : masterClock (clock)
{
}

void InputMonitor::setBackingGain (float gain)
{
    masterClock.backingGain.store (std::isfinite (gain) ? juce::jlimit (0.0f, 1.0f, gain) : 0.0f,
                                   std::memory_order_relaxed);
}

} // namespace quorvalen
