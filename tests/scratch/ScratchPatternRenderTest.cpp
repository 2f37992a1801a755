// A pattern performed offline over the prepared source: the take a bake writes.
#include "engine/scratch/PatternReplaySnapshot.h"
#include "engine/scratch/ScratchAudioSource.h"
#include "engine/scratch/ScratchLanes.h"
#include "scratch/ScratchPatternRecord.h"
#include "scratch/ScratchPatternRender.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
// Used both for the source and for the render, so one frame of the take stands for one frame of
// the record at normal speed.
constexpr double rateHz = 44100.0;
constexpr juce::int64 microsecondsPerSecond = 1000000;

/** Left a ramp over the whole record, right a constant: the left tells which
    source sample sounds, the right the gain. */
std::shared_ptr<const juce::AudioBuffer<float>> rampRecord (double seconds)
{
    const auto length = (int) (seconds * rateHz);
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, length);
    for (int i = 0; i < length; ++i)
    {
        // Dividing by the length makes the value a position: in a record of 220,500 frames, 0.2 is
        // heard at frame 44,100, one second in.
        buffer->setSample (0, i, (float) i / (float) length);
        buffer->setSample (1, i, 0.5f);
    }
    return buffer;
}

/** The platter turning at normal speed from the record's start for the
    whole pattern, the crossfader open for deck 1. */
ScratchPattern motorPattern (double seconds, juce::int64 cropStartUs, juce::int64 cropEndUs)
{
    ScratchPattern pattern;
    pattern.id = "p1";
    pattern.name = "Motor";
    pattern.durationUs = (juce::int64) (seconds * (double) microsecondsPerSecond);
    pattern.cropStartUs = cropStartUs;
    pattern.cropEndUs = cropEndUs;
    pattern.ownerDeck = 1;
    // Two points are enough for a steady speed, as the turns between them lie on a line.
    // secondsToTurns gives the end position that normal speed reaches in that time.
    pattern.platter = { { 0, 0.0, true }, { pattern.durationUs, secondsToTurns (seconds), true } };
    pattern.crossfader = { { 0, 0.0 }, { pattern.durationUs, 0.0 } };
    return pattern;
}

TEST (ScratchPatternRender, PlaysTheCropWindowFromWhereThePlatterStoodAtItsStart)
{
    const auto record = rampRecord (5.0);
    // The crop runs from 1.0 to 3.5 s of a 4 s pattern, so a take that ignored either end would
    // have another length or start on another part of the ramp.
    const auto pattern = motorPattern (4.0, 1 * microsecondsPerSecond, 3500000);

    const auto take = renderScratchPattern (pattern, record, rateHz);

    ASSERT_EQ (take.getNumChannels(), 2);
    ASSERT_EQ (take.getNumSamples(), 110250);  // 2.5 s at 44.1 kHz
    const auto length = (float) record->getNumSamples();
    // The tolerance of 0.001 on the ramp equals about 220 frames, or 5 ms of source, so this pins
    // the position closely without asking for the exact sample.
    for (const int frame : { 0, 1000, 55125, 110000 })
    {
        // The crop starts 1 s into a pattern that moved at normal speed from the record's start.
        EXPECT_NEAR (take.getSample (0, frame), (44100.0f + (float) frame) / length, 1.0e-3f) << "frame " << frame;
        EXPECT_NEAR (take.getSample (1, frame), 0.5f, 1.0e-3f) << "frame " << frame;
    }
}

/** A performance whose speed and crossfader change every 7 ms, off any
    block grid: forward, back and a cut. */
ScratchPattern freeTimedPattern (double seconds)
{
    // A step of 7 ms is 308.7 frames at 44.1 kHz, so the points fall inside blocks and not on
    // their edges. The sine has a period of about 0.63 s, which turns the platter forward for the
    // first 0.31 s and back for the next.
    ScratchPattern pattern;
    pattern.id = "free";
    pattern.name = "Free";
    pattern.durationUs = (juce::int64) (seconds * (double) microsecondsPerSecond);
    pattern.cropEndUs = pattern.durationUs;
    pattern.ownerDeck = 1;
    double turns = 0.0;
    for (juce::int64 t = 0; t <= pattern.durationUs; t += 7000)
    {
        pattern.platter.push_back ({ t, turns, true });
        // Every fifth point, 35 ms apart, closes the crossfader for deck 1; the four between leave
        // it open.
        pattern.crossfader.push_back ({ t, (t / 7000) % 5 == 0 ? 1.0 : 0.0 });
        turns += 0.004 * std::sin ((double) t * 1.0e-5);
    }
    return pattern;
}

/** The replay rendered in blocks of one size, as a device would ask. */
juce::AudioBuffer<float> replayInBlocksOf (int blockSamples, const ScratchPattern& pattern,
                                           const std::shared_ptr<const juce::AudioBuffer<float>>& record, int frames)
{
    juce::AudioBuffer<float> out (2, frames);
    // A new AudioBuffer holds undefined samples. Clearing it makes whatever the loop does not
    // reach, should the replay end early, compare as silence.
    out.clear();
    auto player = std::make_unique<ScratchAudioSource> (record, rateHz);
    player->prepareToPlay (blockSamples, rateHz);
    player->startReplay (makePatternReplaySnapshot (pattern));
    player->setPlaying (true);
    // Each pass asks for the next stretch of the same output, and the loop also stops once the
    // player says it has ended.
    for (int frame = 0; frame < frames && ! player->takeEndedFlag(); frame += blockSamples)
    {
        // The last block is cut to what remains, because the frame total need not be a multiple of
        // the block size and a full block would write past the buffer.
        const auto count = std::min (frames - frame, blockSamples);
        float* channels[2] = { out.getWritePointer (0, frame), out.getWritePointer (1, frame) };
        player->renderBlock (channels, 2, count, frame);
    }
    return out;
}

// A live device's blocks (256, or any size) and the offline render's (512)
// hear the same performance.
TEST (ScratchPatternRender, AReplaySoundsTheSameWhateverTheBlockSize)
{
    const auto record = rampRecord (3.0);
    const auto pattern = freeTimedPattern (1.5);
    // Ends at 1.4 s, before the last lane point at 1.498 s, so the comparison covers only the
    // moving part of the pattern.
    const int frames = (int) (1.4 * rateHz);
    const auto reference = replayInBlocksOf (512, pattern, record, frames);
    // Guards the comparison below: renders that were all silent would agree with each other as
    // well.
    EXPECT_GT (reference.getMagnitude (0, 0, frames), 0.01f);
    for (const int blockSamples : { 256, 100, 37 })
    {
        SCOPED_TRACE (blockSamples);
        const auto other = replayInBlocksOf (blockSamples, pattern, record, frames);
        // The largest difference over both channels is taken, so a wrong source position shows on
        // the left and a wrong gain on the right.
        float largest = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
                largest = std::max (largest, std::abs (other.getSample (c, i) - reference.getSample (c, i)));
        EXPECT_LT (largest, 1.0e-6f);
    }
}

TEST (ScratchPatternRender, TheCrossfaderClosedForThePerformingDeckIsSilence)
{
    auto pattern = motorPattern (2.0, 0, 2 * microsecondsPerSecond);
    pattern.crossfader = { { 0, 1.0 }, { pattern.durationUs, 1.0 } };  // deck 1 hears 1 - value

    const auto take = renderScratchPattern (pattern, rampRecord (3.0), rateHz);

    // The take keeps its full length of 2 s at 44.1 kHz; a closed crossfader gives silence and not
    // a shorter or empty buffer.
    ASSERT_EQ (take.getNumSamples(), 88200);
    EXPECT_LT (take.getMagnitude (0, take.getNumSamples()), 1.0e-4f);
}

struct NothingToRender
{
    const char* name;
    // Gets a valid pattern, source and rate by reference and breaks one of them, so the empty
    // result has a single cause.
    std::function<void (ScratchPattern&, std::shared_ptr<const juce::AudioBuffer<float>>&, double&)> spoil;
};

class ScratchPatternRenderOfNothing : public testing::TestWithParam<NothingToRender>
{
};

TEST_P (ScratchPatternRenderOfNothing, IsAnEmptyBuffer)
{
    auto pattern = motorPattern (2.0, 0, 2 * microsecondsPerSecond);
    // Copies that are not const, as spoil may swap the source or overwrite the rate.
    auto record = rampRecord (3.0);
    auto rate = rateHz;
    GetParam().spoil (pattern, record, rate);

    const auto take = renderScratchPattern (pattern, record, rate);

    // No channels as well as no frames, which sets a refused render apart from a silent one with
    // two channels.
    EXPECT_EQ (take.getNumChannels(), 0);
    EXPECT_EQ (take.getNumSamples(), 0);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ScratchPatternRenderOfNothing,
    testing::Values (
        NothingToRender { "NoSource", [] (auto&, auto& record, auto&) { record.reset(); } },
        NothingToRender { "SourceOfNoFrames", [] (auto&, auto& record, auto&) { record = std::make_shared<juce::AudioBuffer<float>> (2, 0); } },
        NothingToRender { "SourceOfNoChannels", [] (auto&, auto& record, auto&) { record = std::make_shared<juce::AudioBuffer<float>> (0, 100); } },
        NothingToRender { "RateZero", [] (auto&, auto&, auto& rate) { rate = 0.0; } },
        NothingToRender { "RateNaN", [] (auto&, auto&, auto& rate) { rate = std::numeric_limits<double>::quiet_NaN(); } },
        NothingToRender { "EmptyCrossfaderLane", [] (auto& pattern, auto&, auto&) { pattern.crossfader.clear(); } },
        NothingToRender { "EmptyPlatterLane", [] (auto& pattern, auto&, auto&) { pattern.platter.clear(); } },
        NothingToRender { "CropWindowOfZero", [] (auto& pattern, auto&, auto&) { pattern.cropStartUs = pattern.cropEndUs = 500000; } },
        NothingToRender { "CropWindowReversed", [] (auto& pattern, auto&, auto&) { pattern.cropStartUs = 2000000; pattern.cropEndUs = 1000000; } }),
    test::rowName);

struct FrameCount
{
    const char* name;
    double durationUs;
    double rateHz;
    juce::int64 frames;
};

class ScratchPatternRenderLength : public testing::TestWithParam<FrameCount>
{
};

// Tests the length calculation alone, so windows of an hour and more can be checked without
// rendering them.
TEST_P (ScratchPatternRenderLength, IsTheWindowInFramesWithinItsBounds)
{
    EXPECT_EQ (scratchPatternRenderFrames (GetParam().durationUs, GetParam().rateHz), GetParam().frames);
}

// The upper bound is a number of frames, 3,600 s * 48,000 = 172,800,000, and holds at other rates
// too. At the lower end 1 µs at 44.1 kHz is 0.0441 frames and would round to 0, but is raised to
// 1. The huge and infinite rows need the cut made while the value is still floating point, since
// converting an out-of-range double to an integer is undefined. NaN fails every ordered
// comparison, so it has to be caught explicitly or by a check it cannot pass.
INSTANTIATE_TEST_SUITE_P (
    Cases, ScratchPatternRenderLength,
    testing::Values (FrameCount { "TwoAndAHalfSecondsAt44k1", 2500000.0, 44100.0, 110250 },
                     FrameCount { "RoundsToTheNearestFrame", 1000.0 / 3.0 * 1000.0, 48000.0, 16000 },
                     FrameCount { "AMicrosecondIsOneFrameAtLeast", 1.0, 44100.0, 1 },
                     FrameCount { "OneHourAt48kIsTheLongest", 3600.0e6, 48000.0, 172800000 },
                     FrameCount { "LongerIsCutToOneHourAt48k", 3601.0e6, 48000.0, 172800000 },
                     FrameCount { "TheLongestPatternIsCutWithoutOverflow", 9007199254740991.0, 192000.0, 172800000 },
                     FrameCount { "AHugeRateIsCutWithoutOverflow", 1.0e6, 1.0e300, 172800000 },
                     FrameCount { "InfiniteIsCutToTheLongest", std::numeric_limits<double>::infinity(), 48000.0, 172800000 },
                     FrameCount { "NoDuration", 0.0, 48000.0, 0 },
                     FrameCount { "NegativeDuration", -5.0, 48000.0, 0 },
                     FrameCount { "NaNDuration", std::numeric_limits<double>::quiet_NaN(), 48000.0, 0 },
                     FrameCount { "NoRate", 1.0e6, 0.0, 0 }),
    test::rowName);

} // namespace
} // namespace quorvalen
