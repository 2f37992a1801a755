#include "scratch/ScratchEngine.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
TEST (ScratchEngine, KeepsTheLastKnownRealismLevelAndIgnoresAnyOther)
{
    ScratchEngine scratch;
    EXPECT_EQ (scratch.getScratchRealism(), ScratchEngine::realismOff);

    struct Step { int requested, expected; };
    const Step steps[] = {
        { ScratchEngine::realismHigh, ScratchEngine::realismHigh },
        { 3, ScratchEngine::realismHigh },   // just above the range
        { -1, ScratchEngine::realismHigh },  // just below it
        { ScratchEngine::realismMedium, ScratchEngine::realismMedium },
        { ScratchEngine::realismOff, ScratchEngine::realismOff },
    };
    for (const auto& step : steps)
    {
        scratch.setScratchRealism (step.requested);
        EXPECT_EQ (scratch.getScratchRealism(), step.expected) << "after requesting " << step.requested;
    }
}

} // namespace
} // namespace quorvalen
