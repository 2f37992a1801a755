#pragma once

#include <juce_events/juce_events.h>

namespace quorvalen::test
{

/** Runs the message loop, as the backend does, until the condition holds or
    the time is up; whether it held. JUCE's JACK devices take on the ports the
    server shows connected late from the message thread, and timers and posted
    results run there. */
template <typename Condition>
bool runMessageLoopUntil (Condition condition, int timeoutMs = 10000)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }
    return true;
}

} // namespace quorvalen::test
