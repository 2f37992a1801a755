// A controller's jog, from the device layer to the scratch platter's sound:
// the monitor decodes the jog and its touch sensor and hands them, through
// the app's binding, to the engine's scratch session, which turns them into
// platter gestures on the scratch source it steers. What is checked is the
// road from the controller's bytes to the audio block.
#include "midi/MidiMonitorWorld.h"

#include "app/MidiScratchBinding.h"
#include "engine/scratch/BackingMonitorSource.h"
#include "engine/scratch/ScratchAudioSource.h"
#include "engine/scratch/ScratchTestBuffers.h"
#include "scratch/ScratchSessionSources.h"

namespace quorvalen::test
{
namespace
{
constexpr double outputRateHz = 48000.0;
constexpr int blockSamples = 256;

class MidiJogOnThePlatter : public MidiMonitorWorld
{
protected:
    MidiJogOnThePlatter()
    {
        source.prepareToPlay (blockSamples, outputRateHz);
        backing.prepareToPlay (blockSamples, outputRateHz);
        source.setRealism (VinylRealism::off);
        const auto sessionId = session.openSession ("clip-1");
        EXPECT_TRUE (session.completePreparation (sessionId, sineBuffer ((int) outputRateHz * 20, outputRateHz), outputRateHz));
        source.seekUs (5'000'000);
        monitor.setScratchTarget (&binding);
    }

    ~MidiJogOnThePlatter() override { monitor.setScratchTarget (nullptr); }  // the binding goes first

    /** The audio of one monitor tick (16 ms), rendered after the tick as the
        engine would: the blocks, then the session's poll. */
    juce::AudioBuffer<float> tickAndRender()
    {
        tickAfter (16);
        auto heard = pullBlocks ([this] (float* const* channels, int numChannels, int n)
                                 { source.renderBlock (channels, numChannels, n, 0); },
                                 3 * blockSamples, blockSamples);
        session.pollPlaybackEnd();
        return heard;
    }

    static float rmsOf (const juce::AudioBuffer<float>& heard) { return heard.getRMSLevel (0, 0, heard.getNumSamples()); }
    double platterTurns() const { return source.getState().platterTurns; }
    std::optional<juce::String> platterOwner() const { return session.report()->ownerDeviceIdentifier; }

    ScratchAudioSource source;
    BackingMonitorSource backing;
    EngineTurntable turntable { source };
    EngineBacking backingDeck { backing };
    ScratchSessionController session { turntable, backingDeck, clock };
    MidiScratchBinding binding { session };
};

TEST_F (MidiJogOnThePlatter, MovesTheRecordAndIsHeardOnlyWhileTheTouchedJogTurns)
{
    enable ({ "in-deck" });
    EXPECT_EQ (tickAndRender().getMagnitude (0, 3 * blockSamples), 0.0f);  // the motor is off

    // Untouched, a touch-sensing jog's moves reach neither the session nor the platter.
    constexpr int ticksPerMove = 5;  // +5 of the profile's 100 ticks a turn, every 16 ms
    const auto idleTurns = platterTurns();
    for (int i = 0; i < 6; ++i)
    {
        deliver ("in-deck", { 0xB0, 10, 64 + ticksPerMove });
        EXPECT_LT (rmsOf (tickAndRender()), 1.0e-3f);
    }
    EXPECT_NEAR (platterTurns(), idleTurns, 1.0e-9);
    EXPECT_FALSE (platterOwner().has_value());

    const auto startTurns = platterTurns();
    deliver ("in-deck", { 0x90, 38, 127 });  // the hand on the jog
    tickAndRender();
    EXPECT_EQ (platterOwner(), juce::String ("in-deck"));
    float loudest = 0.0f;
    constexpr int moves = 12;
    for (int i = 0; i < moves; ++i)
    {
        deliver ("in-deck", { 0xB0, 10, 64 + ticksPerMove });
        loudest = std::max (loudest, rmsOf (tickAndRender()));
    }
    const auto movedTurns = platterTurns() - startTurns;
    EXPECT_NEAR (movedTurns, moves * ticksPerMove / 100.0, 0.25 * moves * ticksPerMove / 100.0);
    EXPECT_GT (loudest, 0.1f);

    // The hand stays and the jog stops: the record comes to rest and falls silent.
    for (int i = 0; i < 20; ++i)
        tickAndRender();
    EXPECT_LT (rmsOf (tickAndRender()), 1.0e-3f);

    // The hand lifts: the session lets the platter go, and the jog's moves
    // no longer reach it.
    deliver ("in-deck", { 0x80, 38, 0 });
    tickAndRender();
    EXPECT_FALSE (platterOwner().has_value());
    const auto releasedTurns = platterTurns();
    for (int i = 0; i < 6; ++i)
    {
        deliver ("in-deck", { 0xB0, 10, 64 + ticksPerMove });
        EXPECT_LT (rmsOf (tickAndRender()), 1.0e-3f);
    }
    EXPECT_NEAR (platterTurns(), releasedTurns, 1.0e-9);
}
} // namespace
} // namespace quorvalen::test
