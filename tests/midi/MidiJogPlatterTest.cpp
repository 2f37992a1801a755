// A controller's jog, from the device layer to the scratch platter's sound:
// the monitor decodes the jog and its touch sensor and hands them to the
// scratch session, which turns them into platter gestures on the scratch
// source's control-event queue. The session here is a stand-in that applies
// the session's velocity rule, so what is checked is the road from the
// controller's bytes to the audio block.
#include "midi/MidiMonitorWorld.h"

#include "engine/scratch/ScratchAudioSource.h"
#include "engine/scratch/ScratchLanes.h"
#include "engine/scratch/ScratchTestBuffers.h"

namespace quorvalen::test
{
namespace
{
constexpr double outputRateHz = 48000.0;
constexpr int blockSamples = 256;

/** The session's MIDI entry points reduced to the platter: a touch holds the
    record, a jog move becomes a velocity over the time since the previous
    move, held 50 ms, both through the source's gesture queue. */
class PlatterSession final : public MidiScratchTarget
{
public:
    explicit PlatterSession (ScratchAudioSource& sourceToUse) : source (sourceToUse) {}

    bool hasSession() override { return true; }
    bool togglePlayPause() override { return false; }
    bool applyJogTouch (const juce::String&, int deck, bool touched) override
    {
        ControlEvent event;
        event.kind = ControlEventKind::jogTouch;
        event.deck = (std::uint8_t) deck;
        event.value = touched ? 1.0 : 0.0;
        source.pushGesture (event);
        lastMoveMs = -1.0;
        return true;
    }
    bool applyJog (const juce::String&, int deck, double deltaTurns, double timeMs) override
    {
        const auto gapSeconds = lastMoveMs < 0.0 ? 1.0 / 60.0 : juce::jlimit (0.001, 0.25, (timeMs - lastMoveMs) / 1000.0);
        lastMoveMs = timeMs;
        ControlEvent event;
        event.kind = ControlEventKind::platterVelocity;
        event.deck = (std::uint8_t) deck;
        event.value = turnsToSeconds (deltaTurns) / gapSeconds;
        event.secondValue = 0.05;
        source.pushGesture (event);
        return true;
    }
    void applyCrossfader (const juce::String&, double, double, bool) override {}
    void releaseDeck (const juce::String&, int) override {}
    void selectDeck (const juce::String&, int, bool) override {}
    void setCrossfaderReversed (const juce::String&, bool) override {}
    void broadcastSessionState (Replies&) override {}

private:
    ScratchAudioSource& source;
    double lastMoveMs = -1.0;
};

class MidiJogOnThePlatter : public MidiMonitorWorld
{
protected:
    MidiJogOnThePlatter()
    {
        source.prepareToPlay (blockSamples, outputRateHz);
        source.setBuffer (sineBuffer ((int) outputRateHz * 20, outputRateHz), outputRateHz);
        source.setRealism (VinylRealism::off);
        source.seekUs (5'000'000);
        monitor.setScratchTarget (&session);
    }

    /** The audio of one monitor tick (16 ms), rendered after the tick. */
    juce::AudioBuffer<float> tickAndRender()
    {
        tickAfter (16);
        return pullBlocks ([this] (float* const* channels, int numChannels, int n)
                           { source.renderBlock (channels, numChannels, n, 0); },
                           3 * blockSamples, blockSamples);
    }

    ScratchAudioSource source;
    PlatterSession session { source };
};

TEST_F (MidiJogOnThePlatter, MovesTheRecordAndIsHeardOnlyWhileTheTouchedJogTurns)
{
    enable ({ "in-deck" });
    EXPECT_EQ (tickAndRender().getMagnitude (0, 3 * blockSamples), 0.0f);  // the motor is off

    const auto startTurns = source.getState().platterTurns;
    deliver ("in-deck", { 0x90, 38, 127 });  // the hand on the jog
    float loudest = 0.0f;
    constexpr int moves = 12, ticksPerMove = 5;  // +5 of the profile's 100 ticks a turn, every 16 ms
    for (int i = 0; i < moves; ++i)
    {
        deliver ("in-deck", { 0xB0, 10, 64 + ticksPerMove });
        const auto heard = tickAndRender();
        loudest = std::max (loudest, heard.getRMSLevel (0, 0, heard.getNumSamples()));
    }
    const auto movedTurns = source.getState().platterTurns - startTurns;
    EXPECT_NEAR (movedTurns, moves * ticksPerMove / 100.0, 0.25 * moves * ticksPerMove / 100.0);
    EXPECT_GT (loudest, 0.1f);

    // The hand stays and the jog stops: the record comes to rest and falls silent.
    for (int i = 0; i < 20; ++i)
        tickAndRender();
    const auto resting = tickAndRender();
    EXPECT_LT (resting.getRMSLevel (0, 0, resting.getNumSamples()), 1.0e-3f);

    // Without the hand on a touch-sensing jog, its moves do not reach the platter.
    deliver ("in-deck", { 0x80, 38, 0 });
    tickAndRender();
    const auto releasedTurns = source.getState().platterTurns;
    deliver ("in-deck", { 0xB0, 10, 64 + ticksPerMove });
    tickAndRender();
    EXPECT_NEAR (source.getState().platterTurns, releasedTurns, 1.0e-9);
}
} // namespace
} // namespace quorvalen::test
