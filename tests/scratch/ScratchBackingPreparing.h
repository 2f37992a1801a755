#pragma once

// A backing's preparation driven to its end here, on the message thread,
// slice after slice, as the request's start drives it between the loop's
// passes.
#include "project/ScratchBackingPreparation.h"
#include "scratch/ScratchBackingRequest.h"
#include "support/BackgroundWork.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

namespace quorvalen::test
{

inline ScratchBackingInput prepareBackingHere (Services& services, const ScratchBackingRequest& request)
{
    auto prepare = prepareScratchBacking (services, request);
    ScratchBackingInput input;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) backgroundWorkWaitMs;
    while (! prepare (input, juce::Time::getMillisecondCounterHiRes() + scratchBackingSliceMs))
    {
        if (juce::Time::getMillisecondCounter() > deadline)
        {
            ADD_FAILURE() << "the backing's preparation never ended";
            break;
        }
        // A slice that waits for the pool's header reads returns at once.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return input;
}

} // namespace quorvalen::test
