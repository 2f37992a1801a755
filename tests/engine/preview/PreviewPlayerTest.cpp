/*
 * Runs a preview player without a device: each test loads a generated file, starts it, and pulls
 * blocks of output itself. In the ramp files a sample's value tells its place in the file, so
 * output can be compared sample for sample with the part that should be heard. The looping tests
 * also call tickLoop between blocks, because that is what moves the position back. The
 * parameterised tests take their inputs and expected results from tables of named rows. Blocks are
 * 480 samples at 48 kHz, so one block is 10 ms.
 */
#include "PreviewTestFixture.h"
#include "engine/AudioThreadAllocations.h"
#include "engine/MetronomeClick.h"
#include "support/ParamNames.h"

#include <cmath>

namespace quorvalen
{
namespace
{
using test::OfflinePreview;

// The region's first and last samples are ramped in and out against clicks.
constexpr int edgeRampSamples = 32;

// Cuts off any fraction of a sample; 250 ms gives 12000.
int64_t samplesOf (double ms) { return (int64_t) (ms / 1000.0 * OfflinePreview::rateHz); }

//==============================================================================
struct RegionCase
{
    // The requested region and what the player should make of it once it is fitted to the file.
    const char* name;
    double inMs, durationMs;
    double expectedInMs, expectedDurationMs;
};

class PreviewRegion : public OfflinePreview, public testing::WithParamInterface<RegionCase> {};

// Renders four blocks more than the region holds, so the same pass checks the sound of the region,
// the silence after it and the finished state.
TEST_P (PreviewRegion, PlaysTheRequestedRegionOfTheFile)
{
    const auto& row = GetParam();
    const auto file = writeRamp ("ramp.wav", 48000);
    ASSERT_TRUE (player.load (file, row.inMs, row.durationMs, nullptr));
    EXPECT_DOUBLE_EQ (player.getDurationMs(), row.expectedDurationMs);

    player.play();
    std::vector<float> out[2];
    const auto length = samplesOf (row.expectedDurationMs);
    render ((int) length + 4 * blockSamples, out);

    EXPECT_FALSE (player.isPlaying());
    EXPECT_TRUE (player.hasStreamFinished());
    EXPECT_EQ (player.getStarvationCount(), 0u);

    const auto inPoint = samplesOf (row.expectedInMs);
    for (int c = 0; c < 2; ++c)
        for (int64_t k = 0; k < (int64_t) out[c].size(); ++k)
        {
            // For 250 ms and 500 ms the region has 24000 samples: samples 32 to 23967 must equal
            // file samples 12032 to 35967, and from 24000 on there is silence. The ramped edges
            // are left unchecked, as their values are scaled. With a region of length 0 all the
            // output must be silent.
            const auto sample = out[c][(size_t) k];
            if (k >= length)
            {
                ASSERT_EQ (sample, 0.0f) << "after the region, channel " << c << " sample " << k;
            }
            else if (k >= edgeRampSamples && k < length - edgeRampSamples)
            {
                ASSERT_EQ (sample, rampValue (inPoint + k, c)) << "channel " << c << " sample " << k;
            }
        }
}

// The file lasts 1000 ms. 750 plus 900 overshoots, so 250 ms remain; an in point of 5000 is pulled
// back to 1000 with nothing left to play; -40 becomes 0 and keeps its full duration. A duration of
// 0 asks for everything up to the end.
INSTANTIATE_TEST_SUITE_P (Regions, PreviewRegion,
                          testing::Values (RegionCase { "InPointAndDuration", 250.0, 500.0, 250.0, 500.0 },
                                           RegionCase { "NoDurationPlaysToTheEnd", 0.0, 0.0, 0.0, 1000.0 },
                                           RegionCase { "DurationCutToWhatRemains", 750.0, 900.0, 750.0, 250.0 },
                                           RegionCase { "InPointBeyondTheEnd", 5000.0, 0.0, 1000.0, 0.0 },
                                           RegionCase { "NegativeInPoint", -40.0, 100.0, 0.0, 100.0 }),
                          test::rowName);

//==============================================================================
TEST_F (OfflinePreview, GenerationCountsLoadsAndUnloads)
{
    const auto ramp = writeRamp ("ramp.wav", 4800);
    // Counts are checked relative to this value, so the test does not depend on where the player
    // starts counting.
    const auto start = player.getGeneration();

    player.unload();
    EXPECT_EQ (player.getGeneration(), start) << "unloading nothing";

    ASSERT_TRUE (player.load (ramp, 0.0, 0.0, nullptr));
    EXPECT_EQ (player.getGeneration(), start + 1);
    ASSERT_TRUE (player.load (ramp, 0.0, 0.0, nullptr));
    EXPECT_EQ (player.getGeneration(), start + 3) << "a load over a loaded preview unloads it first";

    juce::String error;
    const auto missing = folder.getChildFile ("missing.wav");
    // The failed load still unloads the ramp that was loaded, which accounts for the step from 3
    // to 4.
    EXPECT_FALSE (player.load (missing, 0.0, 0.0, &error));
    EXPECT_EQ (error, "file does not exist: " + missing.getFullPathName());
    EXPECT_FALSE (player.isLoaded());
    EXPECT_EQ (player.getGeneration(), start + 4);

    const auto garbage = folder.getChildFile ("garbage.wav");
    // The file exists but holds no audio, so this reaches the decoding error and not the
    // missing-file one.
    garbage.replaceWithText ("not audio at all");
    EXPECT_FALSE (player.load (garbage, 0.0, 0.0, &error));
    EXPECT_EQ (error, "could not decode: " + garbage.getFullPathName());

    // Ten channels are over the limit of eight, and the load asks for warp, so the load as a whole
    // is refused.
    const auto wide = writeRamp ("wide.wav", 4800, 10);
    EXPECT_FALSE (player.load (wide, 0.0, 0.0, &error, { true, {}, {}, {}, {} }));
    EXPECT_EQ (error, "Warp supports audio with up to 8 channels");
    EXPECT_EQ (player.getGeneration(), start + 4) << "failed loads over nothing";

    // Nothing loaded: the effect setters refuse and change nothing.
    EXPECT_FALSE (player.setEnvelope ({}));
    EXPECT_FALSE (player.setReversed (true));
    EXPECT_FALSE (player.setBrake (0.6, 2.0));
    EXPECT_FALSE (player.setBackspin (0.6, 6.0, 3.0));
    EXPECT_FALSE (player.setWarp ({ true, {}, {}, {}, {} }));
    EXPECT_DOUBLE_EQ (player.getPositionMs(), 0.0);
    EXPECT_DOUBLE_EQ (player.getDurationMs(), 0.0);
}

// A release takes effect only when the path is that of the loaded file. other.wav is not even
// created; releasing it must leave the preview loaded.
TEST_F (OfflinePreview, ReleasingTheLoadedFileUnloadsOnlyThatFile)
{
    const auto ramp = writeRamp ("ramp.wav", 4800);
    ASSERT_TRUE (player.load (ramp, 0.0, 0.0, nullptr));

    player.releaseReader (folder.getChildFile ("other.wav"));
    EXPECT_TRUE (player.isLoaded());
    player.releaseReader (ramp);
    EXPECT_FALSE (player.isLoaded());
}

//==============================================================================
TEST_F (OfflinePreview, SeekClampsAndFollowsTheTempoRatio)
{
    const auto ramp = writeRamp ("ramp.wav", 48000);
    ASSERT_TRUE (player.load (ramp, 0.0, 0.0, nullptr));

    player.seek (-5.0);
    EXPECT_DOUBLE_EQ (player.getPositionMs(), 0.0);
    player.seek (5000.0);
    EXPECT_DOUBLE_EQ (player.getPositionMs(), 1000.0);

    // Output samples are file samples here: a seek lands on the sample.
    player.seek (500.0);
    player.play();
    std::vector<float> out[2];
    render (blockSamples, out);
    // 500 ms is file sample 24000. Index 100 lies past the 32 samples of the start ramp, so the
    // value is exact.
    EXPECT_EQ (out[0][100], rampValue (24000 + 100, 0));
    EXPECT_DOUBLE_EQ (player.getPositionMs(), 510.0);

    // At tempo ratio 2 one second of output is two of the file.
    const auto longRamp = writeRamp ("long.wav", 3 * 48000);
    ASSERT_TRUE (player.load (longRamp, 0.0, 0.0, nullptr, { true, WarpMode::rhythmic, 2.0, {}, {} }));
    EXPECT_DOUBLE_EQ (player.getEffectiveTempoRatio(), 2.0);
    player.seek (1000.0);
    EXPECT_DOUBLE_EQ (player.getPositionMs(), 1000.0);
    player.play();
    std::vector<float> warped[2];
    render (10 * blockSamples, warped);
    // Ten blocks are 4800 output samples, or 100 ms, which at ratio 2 cover 200 ms of the file:
    // 1000 + 200.
    EXPECT_NEAR (player.getPositionMs(), 1200.0, 1e-6) << "0.1 s of output at ratio 2";
}

TEST_F (OfflinePreview, PlayingAtTheEndStartsAgainFromTheTop)
{
    const auto ramp = writeRamp ("ramp.wav", 48000);
    ASSERT_TRUE (player.load (ramp, 0.0, 0.0, nullptr));
    // Half a millisecond, or 24 samples, before the end. So little left counts as the end, and
    // play() goes back to 0 instead of playing the remainder.
    player.seek (999.5);
    player.play();
    EXPECT_DOUBLE_EQ (player.getPositionMs(), 0.0);

    std::vector<float> out[2];
    render (blockSamples, out);
    EXPECT_EQ (out[0][100], rampValue (100, 0));
}

//==============================================================================
TEST_F (OfflinePreview, LoopWrapsAtTheLoopEnd)
{
    const auto ramp = writeRamp ("ramp.wav", 48000);
    ASSERT_TRUE (player.load (ramp, 0.0, 0.0, nullptr));
    player.setLoop ({ 100.0, 300.0, true });
    player.seek (100.0);
    player.play();

    // Ticks between blocks: every block starts inside the loop, so every
    // sample heard comes from 100 ms up to 300 ms plus the block that crossed it.
    std::vector<float> out[2];
    double lowestMs = 1.0e9, highestMs = 0.0;
    // tickLoop runs before the position is read, so the extremes describe the position after any
    // wrap. That is why the highest can be required to stay strictly below the loop end.
    render (48000, out, [&]
            {
                player.tickLoop();
                lowestMs = std::min (lowestMs, player.getPositionMs());
                highestMs = std::max (highestMs, player.getPositionMs());
            });

    EXPECT_GE (lowestMs, 100.0);
    EXPECT_LT (highestMs, 300.0);
    int wraps = 0;
    for (size_t k = 0; k < out[0].size(); ++k)
    {
        const auto sample = out[0][k];
        if (sample == 0.0f)
            continue;
        // Turns a ramp value back into its file position: 4801 / 65536 gives 4800, which is 100
        // ms. A value of 0 would give -1, so it is no ramp sample and is skipped above.
        const auto position = (int64_t) std::lround (sample * 65536.0f) - 1;
        // The limits in samples are 4768 below and 14880 above, the latter being 300 ms plus one
        // block.
        ASSERT_GE (position, samplesOf (100.0) - edgeRampSamples) << k;
        ASSERT_LT (position, samplesOf (300.0) + blockSamples) << k;
        // The ramp only rises, so a fall from one sample to the next marks a wrap. A silent sample
        // before this one cannot count, as 0 is not greater than a ramp value.
        if (k > 0 && out[0][k - 1] > sample)
            ++wraps;
    }
    EXPECT_GE (wraps, 4) << "a second at a 200 ms loop";
    EXPECT_TRUE (player.isPlaying());

    // A loop end beyond the region wraps when the stream finishes.
    player.setLoop ({ 500.0, 5000.0, true });
    player.seek (900.0);
    std::vector<float> tail[2];
    bool wrapped = false;
    // 250 ms of output: about 100 ms up to the end of the file, the rest after the wrap. Playback
    // started at 900 ms, so a position from 500 up to 900 can only come from wrapping.
    render (48000 / 4, tail, [&]
            {
                player.tickLoop();
                wrapped = wrapped || (player.getPositionMs() >= 500.0 && player.getPositionMs() < 900.0);
            });
    EXPECT_TRUE (wrapped);
    EXPECT_TRUE (player.isPlaying());
    EXPECT_FALSE (player.hasStreamFinished());
}

//==============================================================================
struct ClickCase
{
    // The click onsets are output samples in rising order. The list must not be empty, since its
    // last entry sets how much is rendered.
    const char* name;
    double tempoRatio;
    std::vector<int64_t> expectedClicks;
};

class PreviewMetronome : public OfflinePreview, public testing::WithParamInterface<ClickCase> {};

TEST_P (PreviewMetronome, MetronomeClicksOnTheBeatGrid)
{
    const auto& row = GetParam();
    const auto silence = writeSilence ("silence.wav", 4 * 48000);
    PreviewWarpRequest warp;
    // At ratio 1 the request keeps its defaults, so that row does not ask for warp at all.
    if (row.tempoRatio != 1.0)
        warp = { true, WarpMode::rhythmic, row.tempoRatio, {}, {} };

    // 120 bpm puts 24000 samples between beats, and the anchor of 0.25 s puts the first at 12000.
    // The grid is set before the load and has to survive it.
    player.setMetronomeGrid (120.0, 0.25);
    player.setMetronomeEnabled (true);
    ASSERT_TRUE (player.load (silence, 0.0, 0.0, nullptr, warp));
    player.play();

    std::vector<float> out[2];
    render ((int) row.expectedClicks.back() + 4 * blockSamples, out);

    MetronomeClick reference;
    reference.build (rateHz);
    const auto& click = reference.getClickSamples();

    // Every click of the table where it belongs, on both channels; nothing
    // sounds anywhere else before the last one.
    std::vector<bool> expectedHere (out[0].size(), false);
    // Marks the samples each click covers while comparing them, so the pass below knows where
    // sound is allowed. The length check stops a click that would run past the rendered output.
    for (const auto onset : row.expectedClicks)
        for (size_t i = 0; i < click.size() && (size_t) onset + i < out[0].size(); ++i)
        {
            expectedHere[(size_t) onset + i] = true;
            for (int c = 0; c < 2; ++c)
                ASSERT_NEAR (out[c][(size_t) onset + i], click[i], 1.0e-5f) << "click at " << onset << " + " << i;
        }

    for (size_t k = 0; k < (size_t) row.expectedClicks.back(); ++k)
    {
        if (! expectedHere[k])
        {
            ASSERT_NEAR (out[0][k], 0.0f, 1.0e-5f) << "sound off the grid at " << k;
        }
    }
}

// The grid belongs to the file, so at ratio 2 its beats at 12000, 36000 and 60000 are heard at
// half those output samples.
INSTANTIATE_TEST_SUITE_P (Grids, PreviewMetronome,
                          testing::Values (ClickCase { "Unwarped", 1.0, { 12000, 36000, 60000 } },
                                           ClickCase { "TempoRatioTwo", 2.0, { 6000, 18000, 30000 } }),
                          test::rowName);

//==============================================================================
struct WakeCase
{
    const char* name;
    bool keepAwake;
    int silenceRemainingSamples;
    int expectedDelaySamples;
};

class PreviewWake : public OfflinePreview, public testing::WithParamInterface<WakeCase> {};

TEST_P (PreviewWake, HoldsBackTheStartWhileTheOutputWakes)
{
    const auto& row = GetParam();
    // The output's state is set by hand before play(), as the decision to hold back the start
    // depends on it.
    activity.keepAwake.store (row.keepAwake);
    activity.silenceRemainingSamples = row.silenceRemainingSamples;
    activity.wakeRampRemainingSamples = 0;

    const auto ramp = writeRamp ("ramp.wav", 48000);
    ASSERT_TRUE (player.load (ramp, 0.0, 0.0, nullptr));
    player.play();

    std::vector<float> out[2];
    render (row.expectedDelaySamples + 4 * blockSamples, out);

    for (int k = 0; k < row.expectedDelaySamples; ++k)
        ASSERT_EQ (out[0][(size_t) k], 0.0f) << k;
    // The edge ramp starts only after the delay, so the first unscaled sample is 32 further on and
    // must be file sample 32: nothing of the file is lost while waiting.
    const auto first = (size_t) row.expectedDelaySamples + edgeRampSamples;
    EXPECT_EQ (out[0][first], rampValue (edgeRampSamples, 0));
    EXPECT_EQ (activity.wakeRampRemainingSamples,
               row.expectedDelaySamples > 0 ? activity.wakeRampLengthSamples : 0) << "the wake ramp starts again";
}

// Only an output that is kept awake and has no silence remaining delays the start, by 12000
// samples or 0.25 s. Either condition alone does not.
INSTANTIATE_TEST_SUITE_P (Outputs, PreviewWake,
                          testing::Values (WakeCase { "AsleepOutputWaitsAQuarterSecond", true, 0, 12000 },
                                           WakeCase { "AwakeOutputStartsAtOnce", true, 48000, 0 },
                                           WakeCase { "WithoutKeepAwakeStartsAtOnce", false, 0, 0 }),
                          test::rowName);

//==============================================================================
TEST_F (OfflinePreview, TheAudioThreadNeverAllocatesWhilePlayingSeekingAndLooping)
{
    // Without the hooks the counts would stay at 0 and the test would pass without having checked
    // anything.
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "no allocator hooks in this build";

    const auto ramp = writeRamp ("ramp.wav", 48000);
    player.setMetronomeGrid (120.0, 0.0);
    player.setMetronomeEnabled (true);
    ASSERT_TRUE (player.load (ramp, 0.0, 0.0, nullptr));
    player.setLoop ({ 200.0, 600.0, true });
    player.play();

    long allocations = 0, frees = 0;
    for (int i = 0; i < 300; ++i)
    {
        // One thread does all the work here, so only pullBlock is put under watch. Priming, loop
        // ticks, seeks and pauses stay outside and may allocate.
        prime();
        test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
        pullBlock();
        allocations += test::AudioThreadAllocations::allocations();
        frees += test::AudioThreadAllocations::frees();
        test::AudioThreadAllocations::stopWatching();

        player.tickLoop();
        // Seeks after blocks 25, 75 and so on up to 275, to twice the block number in ms: 50, 150
        // up to 550. Some targets lie before the loop start at 200 ms. The pause from 150 to 160
        // also puts blocks without playback under watch.
        if (i % 50 == 25)
            player.seek (i * 2.0);
        if (i == 150)
            player.pause();
        if (i == 160)
            player.play();
    }

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (frees, 0);
}

} // namespace
} // namespace quorvalen
