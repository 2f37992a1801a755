/*
 * Checks the link between a ScratchEngine and the ScratchDeck it is built on, with no audio
 * device. One test feeds realism levels in sequence, so each step starts from the level the
 * previous one left. The other opens a session through the engine and reads it back through the
 * deck, then follows it through a deck reset and the engine's destruction.
 */
#include "engine/BusGraph.h"
#include "engine/OutputMixer.h"
#include "engine/scratch/ScratchDeck.h"
#include "scratch/ScratchEngine.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
/** The engine's turntable, without a device. */
struct Turntable
{
    BusGraph graph;
    OutputMixer mixer;
    // Declared last because it is built from the graph and mixer; destruction runs in reverse, so
    // both outlive it.
    ScratchDeck deck { graph, mixer };
};

TEST (ScratchEngine, KeepsTheLastKnownRealismLevelAndIgnoresAnyOther)
{
    Turntable turntable;
    ScratchEngine scratch { turntable.deck };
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

TEST (ScratchEngine, ItsSessionIsTheOneTheEngineReaches)
{
    Turntable turntable;
    {
        // The inner scope ends the engine's life before the turntable's, so the deck can still be
        // asked afterwards.
        ScratchEngine scratch { turntable.deck };
        EXPECT_FALSE (turntable.deck.getSessionSnapshot().has_value());
        scratch.getSession().openSession ("c1");
        ASSERT_TRUE (turntable.deck.getSessionSnapshot().has_value());
        EXPECT_EQ (turntable.deck.getSessionSnapshot()->status, "preparing");
        turntable.deck.reset();
        EXPECT_FALSE (scratch.getSession().hasSession());
        // Leaves a session open on purpose, so the empty snapshot below can only come from the
        // engine's destruction.
        scratch.getSession().openSession ("c2");
    }
    EXPECT_FALSE (turntable.deck.getSessionSnapshot().has_value()) << "unregistered when it goes";
}

} // namespace
} // namespace quorvalen
