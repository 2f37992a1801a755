#pragma once

#include "core/MonotonicClock.h"

#include <atomic>

namespace quorvalen::test
{

/** A monotonic clock the test moves by hand. */
class ManualClock final : public MonotonicClock
{
public:
    juce::int64 nowUs() const override { return timeUs.load(); }
    void advanceUs (juce::int64 stepUs) { timeUs += stepUs; }
    void advanceMs (double stepMs) { timeUs += static_cast<juce::int64> (stepMs * 1000.0); }

private:
    std::atomic<juce::int64> timeUs { 1000000 };  // an origin other than 0, as a real clock has
};

} // namespace quorvalen::test
