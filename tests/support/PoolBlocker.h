#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen::test
{

/** Holds a pool thread until released, so requests made meanwhile meet
    before any job of theirs runs. */
class PoolBlocker : public juce::ThreadPoolJob
{
public:
    explicit PoolBlocker (juce::WaitableEvent& releaseEvent) : juce::ThreadPoolJob ("blocker"), release (releaseEvent) {}

    JobStatus runJob() override
    {
        while (! release.wait (10))
            if (shouldExit())
                break;
        return jobHasFinished;
    }

private:
    juce::WaitableEvent& release;
};

} // namespace quorvalen::test
