#pragma once

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

namespace quorvalen::test
{

/** Runs the message loop, as the backend does, until the condition holds or
    the time is up; whether it held. JUCE's JACK devices take on the ports the
    server shows connected late from the message thread, and timers and posted
    results run there.

    The case must hold the message manager (a juce::ScopedJuceInitialiser_GUI):
    one made here would outlive the case, running what the case left posted
    in the loops of the cases after it, and its queue and descriptors would
    still be alive when the process exits (JUCE's singleton holders then
    assert, "juce_Singleton.h:50", once for each). */
template <typename Condition>
bool runMessageLoopUntil (Condition condition, int timeoutMs = 10000)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr)
    {
        ADD_FAILURE() << "no message manager: the case must hold a juce::ScopedJuceInitialiser_GUI";
        return false;
    }
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        messageManager->runDispatchLoopUntil (2);
    }
    return true;
}

} // namespace quorvalen::test
