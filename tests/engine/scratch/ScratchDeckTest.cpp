// Where the engine's scratch source sounds, heard at the end of the output
// chain: on the track of a scratched clip (with that track's pan), or on the
// output mixer for a source with no track, never in both places and never
// after it was taken off.
#include "engine/AudioEngine.h"
#include "engine/AudioThreadAllocations.h"
#include "engine/TrackEffectSettings.h"
#include "engine/scratch/ScratchDeck.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;
constexpr float leftLevel = 0.5f, rightLevel = 0.25f;

enum class Heard
{
    onTheOutput,   // both channels, each once, as the record holds them
    onItsTrack,    // through the track panned hard left: the left channel only
    nowhere
};

struct Levels
{
    float left = 0.0f, right = 0.0f;
};

/** The engine's output chain pulled offline, with a record on the deck whose
    motor runs: a different constant per channel, so a source rendered twice,
    or through the panned track, cannot pass for one on the output. */
class ScratchDeckRoutes : public testing::Test
{
protected:
    void SetUp() override
    {
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (blockSamples, rateHz);
        TrackEffectSettings hardLeft;
        hardLeft.pan = -1.0f;
        engine.setTrackEffects ("t1", hardLeft, ParameterChange::immediate);

        auto record = std::make_shared<juce::AudioBuffer<float>> (2, (int) (10.0 * rateHz));
        juce::FloatVectorOperations::fill (record->getWritePointer (0), leftLevel, record->getNumSamples());
        juce::FloatVectorOperations::fill (record->getWritePointer (1), rightLevel, record->getNumSamples());
        auto& source = deck().getScratchSource();
        source.setBuffer (std::move (record), rateHz);
        source.setGain (1.0f);
        source.setPlaying (true);
    }

    void TearDown() override { engine.getOutputSource().releaseResources(); }

    ScratchDeck& deck() { return engine.getScratchDeck(); }

    /** The mean magnitude of each channel over the last block of a fifth of
        a second, long enough for the platter and the pan to settle after a
        move. The blocks allocate nothing. */
    Levels settledLevels()
    {
        juce::AudioBuffer<float> block (2, blockSamples);
        const bool counting = test::AudioThreadAllocations::isAvailable();
        if (counting)
            test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
        for (int done = 0; done < (int) (0.2 * rateHz); done += blockSamples)
        {
            block.clear();
            engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
        }
        if (counting)
        {
            EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0);
            test::AudioThreadAllocations::stopWatching();
        }
        const auto mean = [&block] (int channel)
        {
            float sum = 0.0f;
            for (int i = 0; i < blockSamples; ++i)
                sum += std::abs (block.getSample (channel, i));
            return sum / (float) blockSamples;
        };
        return { mean (0), mean (1) };
    }

    juce::ScopedJuceInitialiser_GUI juce;
    AudioEngine engine;
};

struct Move
{
    const char* name;
    std::function<void (ScratchDeck&)> apply;
    Heard heard;
};

TEST_F (ScratchDeckRoutes, EachMoveTakesTheSourceOutOfOnePlaceAndIntoAnother)
{
    const Move moves[] = {
        { "a library item's session", [] (ScratchDeck& d) { d.attachToOutput(); }, Heard::onTheOutput },
        { "a clip's session", [] (ScratchDeck& d) { d.attachToTrack ("t1"); }, Heard::onItsTrack },
        { "another track removed", [] (ScratchDeck& d) { d.trackRemoved ("t2"); }, Heard::onItsTrack },
        { "its track removed", [] (ScratchDeck& d) { d.trackRemoved ("t1"); }, Heard::onTheOutput },
        { "the clip's session again", [] (ScratchDeck& d) { d.attachToTrack ("t1"); }, Heard::onItsTrack },
        { "a clip without a track", [] (ScratchDeck& d) { d.attachToTrack ({}); }, Heard::onTheOutput },
        { "closed on the output", [] (ScratchDeck& d) { d.detach(); }, Heard::nowhere },
        { "a clip's session after a close", [] (ScratchDeck& d) { d.attachToTrack ("t1"); }, Heard::onItsTrack },
        { "closed on its track", [] (ScratchDeck& d) { d.detach(); }, Heard::nowhere },
        { "an item's session again", [] (ScratchDeck& d) { d.attachToOutput(); }, Heard::onTheOutput },
        { "a project load's reset", [] (ScratchDeck& d) { d.reset(); }, Heard::nowhere },
    };

    constexpr float tolerance = 1.0e-3f;
    for (const auto& move : moves)
    {
        SCOPED_TRACE (move.name);
        move.apply (deck());
        const auto levels = settledLevels();
        switch (move.heard)
        {
            case Heard::onTheOutput:
                EXPECT_NEAR (levels.left, leftLevel, tolerance);
                EXPECT_NEAR (levels.right, rightLevel, tolerance);
                EXPECT_TRUE (deck().isOnOutput());
                EXPECT_EQ (deck().getAttachedTrackId(), "");
                break;
            case Heard::onItsTrack:
                EXPECT_GT (levels.left, 0.1f);
                EXPECT_LT (levels.right, tolerance);
                EXPECT_FALSE (deck().isOnOutput());
                EXPECT_EQ (deck().getAttachedTrackId(), "t1");
                break;
            case Heard::nowhere:
                EXPECT_LT (levels.left, tolerance);
                EXPECT_LT (levels.right, tolerance);
                EXPECT_FALSE (deck().isOnOutput());
                EXPECT_EQ (deck().getAttachedTrackId(), "");
                break;
        }
    }
}

TEST_F (ScratchDeckRoutes, DroppedGesturesAreLoggedAtMostOnceASecond)
{
    // No block drains the queue here, so gestures past its capacity drop.
    const test::TestLog log;
    auto& source = deck().getScratchSource();
    const auto push = [&source] (int count)
    {
        for (int i = 0; i < count; ++i)
            source.setPlatterVelocity (1.0, 0.05);
    };
    push (ScratchAudioSource::gestureQueueCapacity + 100);
    ASSERT_GT (source.getNumDroppedGestures(), 0u);
    deck().collect();
    push (100);
    deck().collect();
    if (log.isOurs())
        EXPECT_EQ (log.count ({ "WARN", "[scratch]", "gestures dropped" }), 1) << log.lines().joinIntoString ("\n");
}

} // namespace
} // namespace quorvalen
