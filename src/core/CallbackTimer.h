#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <utility>

namespace quorvalen
{

/** A timer whose tick runs the function it was made with: an owner's
    periodic step without a timer class of its own. The function may stop or
    restart the timer. Thread: message. */
class CallbackTimer final : public juce::Timer
{
public:
    explicit CallbackTimer (std::function<void()> tickToRun) : tick (std::move (tickToRun)) {}
    ~CallbackTimer() override { stopTimer(); }

    void timerCallback() override { tick(); }

private:
    const std::function<void()> tick;

    JUCE_DECLARE_NON_COPYABLE (CallbackTimer)
};

} // namespace quorvalen
