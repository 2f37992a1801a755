// The backing player: forward playback with linear resampling, its end, seeks and clear.
#include "engine/scratch/BackingMonitorSource.h"
#include "engine/scratch/ScratchTestBuffers.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
/** 1, 2, 3, ...: every output sample names the source position it was read at. */
std::shared_ptr<juce::AudioBuffer<float>> rampBuffer (int numSamples)
{
    // A new AudioBuffer holds uninitialised samples, so the loop has to write both channels over
    // the full length.
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        // Frame i holds i + 1, not i, so the first frame is 1 and can be told from silence.
        buffer->setSample (0, i, (float) (i + 1));
        // The right channel is the left negated, so a swap of the channels shows as a wrong sign.
        buffer->setSample (1, i, -(float) (i + 1));
    }
    return buffer;
}

juce::AudioBuffer<float> pullBlock (BackingMonitorSource& source, int numSamples)
{
    juce::AudioBuffer<float> block (2, numSamples);
    // JUCE does not zero a new buffer; without this, frames the source leaves unwritten would hold
    // garbage.
    block.clear();
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, numSamples));
    return block;
}
} // namespace

TEST (BackingMonitor, PlaysNMinusOneSamplesThenStopsItselfAndRaisesEnded)
{
    BackingMonitorSource source;
    source.prepareToPlay (64, 48000.0);
    source.setBuffer (rampBuffer (100), 48000.0);
    source.setPlaying (true);
    // The one pull of 128 frames runs past the 100-frame buffer, so the end falls inside a block
    // and not at its edge.
    const auto block = pullBlock (source, 128);
    for (int i = 0; i < 99; ++i)
        ASSERT_EQ (block.getSample (0, i), (float) (i + 1));
    EXPECT_EQ (block.getSample (1, 5), -6.0f) << "channels are not swapped";
    // Frame 99, where the value 100 would stand, is silent already; 99 + 29 = 128 covers the rest
    // of the block.
    EXPECT_EQ (block.getMagnitude (99, 29), 0.0f);
    EXPECT_TRUE (source.takeEndedFlag());
    EXPECT_TRUE (source.isAtEnd());
    EXPECT_EQ (pullBlock (source, 64).getMagnitude (0, 64), 0.0f) << "it stopped itself";

    // The position is still at the end here, so the seek must come before playing; otherwise the
    // source would only end again.
    source.seekUs (0);
    source.setPlaying (true);
    EXPECT_EQ (pullBlock (source, 4).getSample (0, 0), 1.0f) << "the session loops it by seeking and playing";
}

struct BackingRateCase
{
    const char* name;
    double sourceRateHz, outputRateHz;
};

class BackingMonitorRates : public testing::TestWithParam<BackingRateCase> {};

// A ramp is a straight line, so linear interpolation hits it exactly between frames. From 44.1 kHz
// to 48 kHz the step is 0.91875: output 1 reads 1.91875 and, at gain 0.5, gives 0.959375.
TEST_P (BackingMonitorRates, AdvanceByTheRateRatioInterpolatingLinearly)
{
    const auto& c = GetParam();
    BackingMonitorSource source;
    source.prepareToPlay (64, c.outputRateHz);
    source.setBuffer (rampBuffer (1000), c.sourceRateHz);
    source.setGain (0.5f);
    source.setPlaying (true);
    // At the largest ratio, about 1.088, 100 outputs reach only about frame 108 of 1000, so the
    // end plays no part.
    const auto block = pullBlock (source, 100);
    const auto ratio = c.sourceRateHz / c.outputRateHz;
    for (int i = 0; i < 100; ++i)
        ASSERT_NEAR (block.getSample (0, i), 0.5 * (1.0 + i * ratio), 1.0e-3) << i;
}

INSTANTIATE_TEST_SUITE_P (Rates, BackingMonitorRates,
                          testing::Values (BackingRateCase { "source44k1On48k", 44100.0, 48000.0 },
                                           BackingRateCase { "source48kOn44k1", 48000.0, 44100.0 },
                                           BackingRateCase { "sameRate", 48000.0, 48000.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (BackingMonitor, ASeekToTheEndGivesASilentBlockAndEnds)
{
    BackingMonitorSource source;
    source.prepareToPlay (64, 48000.0);
    source.setBuffer (rampBuffer (480), 48000.0);
    source.seekUs (60'000'000);
    // 480 frames at 48 kHz last 10 ms, so a seek to 60 s is held at the length, 10'000 us.
    EXPECT_EQ (source.positionUs(), 10'000);
    source.setPlaying (true);
    EXPECT_EQ (pullBlock (source, 64).getMagnitude (0, 64), 0.0f);
    // The end is reported even though no frame was played.
    EXPECT_TRUE (source.takeEndedFlag());
}

TEST (BackingMonitor, StaysSilentAfterClearUntilANewBuffer)
{
    BackingMonitorSource source;
    source.prepareToPlay (64, 48000.0);
    source.setBuffer (rampBuffer (480), 48000.0);
    source.clear();
    // Asking to play with no buffer must leave the output silent.
    source.setPlaying (true);
    EXPECT_EQ (pullBlock (source, 64).getMagnitude (0, 64), 0.0f);
    source.setBuffer (rampBuffer (480), 48000.0);
    source.setPlaying (true);
    // The first frame is 1, so a magnitude above 1 shows that playback also moved on through the
    // ramp.
    EXPECT_GT (pullBlock (source, 64).getMagnitude (0, 64), 1.0f);
}

} // namespace quorvalen
