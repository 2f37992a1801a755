/*
 * Checks how beat-repeat regions become sample positions and how the processor captures a region's
 * first segment and loops it. The schedule tests compare computed spans with sums worked out by
 * hand. The processing tests push known signals through the processor in blocks and compare the
 * output with the input or with itself one loop period earlier, a period being the segment less a
 * 32-sample seam. Schedules are passed as raw pointers for each block, so a test keeps its
 * schedule alive until the last block.
 */
#include "engine/BeatRepeat.h"
#include "engine/AudioThreadAllocations.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;

BeatRepeatRegion region (double startBeat, double lengthBeats, const char* division)
{
    return { "r", startBeat, lengthBeats, division };
}

/** A different noise signal per channel, so a repeat of the wrong channel or
    the wrong position cannot pass. */
juce::AudioBuffer<float> noise (int64_t lengthSamples)
{
    juce::AudioBuffer<float> signal (2, (int) lengthSamples);
    juce::Random random (42);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < signal.getNumSamples(); ++i)
            signal.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);
    return signal;
}

/** Runs the whole signal through the processor in blocks, each placed at an
    odd offset of a larger buffer, as a track buffer region would be. */
juce::AudioBuffer<float> render (BeatRepeatProcessor& processor, const juce::AudioBuffer<float>& input,
                                 int64_t firstTimelineSample, const BeatRepeatSchedule* schedule, int blockSamples = 500)
{
    // With a start offset of 7, a processor that ignored the offset would work on the wrong
    // samples and fail the comparisons.
    constexpr int offset = 7;
    juce::AudioBuffer<float> output (input.getNumChannels(), input.getNumSamples());
    juce::AudioBuffer<float> block (input.getNumChannels(), blockSamples + offset);

    for (int start = 0; start < input.getNumSamples(); start += blockSamples)
    {
        // The last block is cut to what is left: 575936 samples in blocks of 4096 end with one of
        // 2496.
        const auto n = std::min (blockSamples, input.getNumSamples() - start);
        for (int channel = 0; channel < input.getNumChannels(); ++channel)
            block.copyFrom (channel, offset, input, channel, start, n);
        // The timeline position moves on with the start index, so within one call the processor
        // sees continuous playback; a jump can only occur between calls.
        processor.process (block, offset, n, firstTimelineSample + start, schedule);
        for (int channel = 0; channel < input.getNumChannels(); ++channel)
            output.copyFrom (channel, start, block, channel, offset, n);
    }
    return output;
}
} // namespace

//==============================================================================
struct ScheduleCase
{
    const char* name;
    BeatRepeatRegion region;
    double sampleRateHz;
    double bpm;
    bool producesSpan;
    BeatRepeatSpan expected;
};

class BeatRepeatScheduleBuild : public testing::TestWithParam<ScheduleCase> {};

TEST_P (BeatRepeatScheduleBuild, PlacesTheRegionInSamples)
{
    const auto& c = GetParam();
    const auto schedule = buildBeatRepeatSchedule ({ c.region }, c.sampleRateHz, c.bpm);
    // A region that cannot be placed gives an empty schedule, not a null one.
    ASSERT_NE (schedule, nullptr);

    if (! c.producesSpan)
    {
        EXPECT_TRUE (schedule->getSpans().empty());
        return;
    }
    ASSERT_EQ (schedule->getSpans().size(), 1u);
    const auto& span = schedule->getSpans().front();
    EXPECT_EQ (span.startSample, c.expected.startSample);
    EXPECT_EQ (span.endSample, c.expected.endSample);
    EXPECT_EQ (span.segmentSamples, c.expected.segmentSamples);
}

constexpr auto nan = std::numeric_limits<double>::quiet_NaN();
constexpr auto inf = std::numeric_limits<double>::infinity();

// At 120 bpm and 48000 Hz a beat is 24000 samples: beat 4 starts at 96000, two beats later is
// 144000, and an eighth, half a beat, is 12000. At 90 bpm a beat is 32000 samples, so half a beat
// starts at 16000 and a quarter of a beat lasts 8000. A tempo of zero or infinity counts as 120
// bpm and a NaN rate as 44100 Hz, while a negative, NaN or far too large start, or a length of
// zero, drops the region.
INSTANTIATE_TEST_SUITE_P (
    Cases, BeatRepeatScheduleBuild,
    testing::Values (ScheduleCase { "Eighth", region (4, 2, "1/8"), rateHz, 120, true, { 96000, 144000, 12000 } },
                     ScheduleCase { "Sixteenth", region (4, 2, "1/16"), rateHz, 120, true, { 96000, 144000, 6000 } },
                     ScheduleCase { "Quarter", region (4, 2, "1/4"), rateHz, 120, true, { 96000, 144000, 24000 } },
                     ScheduleCase { "UnknownDivisionIsEighth", region (4, 2, "1/8T"), rateHz, 120, true, { 96000, 144000, 12000 } },
                     ScheduleCase { "ZeroBpmIs120", region (1, 1, "1/8"), rateHz, 0, true, { 24000, 48000, 12000 } },
                     ScheduleCase { "InfiniteBpmIs120", region (1, 1, "1/8"), rateHz, inf, true, { 24000, 48000, 12000 } },
                     ScheduleCase { "NanRateIs44100", region (1, 1, "1/8"), nan, 120, true, { 22050, 44100, 11025 } },
                     ScheduleCase { "FractionalBeatsRound", region (0.5, 0.25, "1/16"), rateHz, 90, true, { 16000, 24000, 8000 } },
                     ScheduleCase { "NegativeStart", region (-1, 4, "1/8"), rateHz, 120, false, {} },
                     ScheduleCase { "NoLength", region (2, 0, "1/8"), rateHz, 120, false, {} },
                     ScheduleCase { "NanStart", region (nan, 4, "1/8"), rateHz, 120, false, {} },
                     ScheduleCase { "BeyondTheTimeline", region (1.0e300, 1, "1/8"), rateHz, 120, false, {} }),
    test::rowName);

TEST (BeatRepeatScheduleBuild, SortsRegionsByStart)
{
    const auto schedule = buildBeatRepeatSchedule ({ region (8, 1, "1/8"), region (0, 1, "1/8"), region (4, 1, "1/8") }, rateHz, 120);
    ASSERT_EQ (schedule->getSpans().size(), 3u);
    EXPECT_EQ (schedule->getSpans()[0].startSample, 0);
    EXPECT_EQ (schedule->getSpans()[1].startSample, 96000);
    EXPECT_EQ (schedule->getSpans()[2].startSample, 192000);
    // Span ends are exclusive: the first span is [0, 24000), so it no longer counts at 24000 but
    // still does at 23999. Past the last end, 216000, the result is the number of spans.
    EXPECT_EQ (schedule->firstSpanEndingAfter (24000), 1u);
    EXPECT_EQ (schedule->firstSpanEndingAfter (23999), 0u);
    EXPECT_EQ (schedule->firstSpanEndingAfter (216000), 3u);
}

//==============================================================================
class BeatRepeatProcessing : public testing::Test
{
protected:
    void SetUp() override { processor.prepare (rateHz); }

    BeatRepeatProcessor processor;
};

TEST_F (BeatRepeatProcessing, CapturesOneSegmentThenLoopsItUntilTheRegionEnds)
{
    // {4 beats, 2 beats, 1/8} at 120 bpm: span [96000, 144000), segment 12000, seam 32.
    const auto schedule = buildBeatRepeatSchedule ({ region (4, 2, "1/8") }, rateHz, 120);
    constexpr int64_t first = 90000, spanStart = 96000, spanEnd = 144000, segment = 12000, seam = 32;
    constexpr int64_t period = segment - seam;
    static_assert (period == 11968);

    // 60000 samples from 90000 reach 150000, which leaves 6000 live samples on each side of the
    // region.
    const auto input = noise (60000);
    const auto output = render (processor, input, first, schedule.get());
    const auto in = [&] (int channel, int64_t t) { return input.getSample (channel, (int) (t - first)); };
    const auto out = [&] (int channel, int64_t t) { return output.getSample (channel, (int) (t - first)); };

    for (int channel = 0; channel < 2; ++channel)
    {
        // Before the region, and while the first segment is captured: the live signal.
        for (int64_t t = first; t < spanStart + segment - seam; ++t)
            ASSERT_EQ (out (channel, t), in (channel, t)) << "channel " << channel << " t " << t;

        // The capture's last 32 samples blend from the live signal into the capture's start.
        for (int64_t j = 0; j < seam; ++j)
        {
            const auto t = spanStart + period + j;
            // The weight runs from 1/32 to exactly 1, so the last blended sample is already
            // captured sample 31 and the replay goes on with sample 32.
            const auto weight = (float) (j + 1) / (float) seam;
            ASSERT_NEAR (out (channel, t), in (channel, t) + (in (channel, spanStart + j) - in (channel, t)) * weight, 1e-6f);
        }

        // The replay resumes after the seam with the captured signal and repeats every 11968 samples.
        for (int64_t t = spanStart + segment; t < spanStart + segment + period - seam; ++t)
            ASSERT_EQ (out (channel, t), in (channel, t - segment + seam)) << "channel " << channel << " t " << t;
        // From here the blended seam is part of what repeats, so the comparison with one period
        // earlier covers the later seams too.
        for (int64_t t = spanStart + segment; t < spanEnd; ++t)
            ASSERT_EQ (out (channel, t), out (channel, t - period)) << "channel " << channel << " t " << t;

        // After the region: the live signal again.
        for (int64_t t = spanEnd; t < first + input.getNumSamples(); ++t)
            ASSERT_EQ (out (channel, t), in (channel, t)) << "channel " << channel << " t " << t;
    }
}

TEST_F (BeatRepeatProcessing, TheLoopSeamDoesNotClick)
{
    // A sine whose period does not divide the segment: a hard splice would jump.
    const auto schedule = buildBeatRepeatSchedule ({ region (0, 4, "1/8") }, rateHz, 120);
    // 96000 samples are the whole four-beat region at 120 bpm, so several seams are crossed but
    // not the region's end.
    juce::AudioBuffer<float> sine (2, 96000);
    for (int i = 0; i < sine.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            sine.setSample (channel, i, (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1013.0 * i / rateHz + channel));

    const auto output = render (processor, sine, 0, schedule.get(), 256);

    // A clean 1013 Hz sine moves at most 0.133 per sample; a 32-sample crossfade adds at most 2/32.
    const auto allowedStep = (float) (2.0 * juce::MathConstants<double>::pi * 1013.0 / rateHz) + 2.0f / 32.0f + 1e-3f;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 1; i < output.getNumSamples(); ++i)
            ASSERT_LE (std::abs (output.getSample (channel, i) - output.getSample (channel, i - 1)), allowedStep)
                << "channel " << channel << " sample " << i;
}

TEST_F (BeatRepeatProcessing, SegmentsAreCutToFourSecondsOfCapture)
{
    EXPECT_EQ (processor.getCapacitySamples(), 192000);

    // A quarter at 10 bpm is six seconds; the loop repeats the first four.
    const auto schedule = buildBeatRepeatSchedule ({ region (0, 2, "1/4") }, rateHz, 10);
    // The schedule keeps the full six seconds; the cut to 192000 samples happens in the processor.
    ASSERT_EQ (schedule->getSpans().front().segmentSamples, 288000);

    // One capture and two periods of 191968 samples make 575936, just short of the region's end at
    // 576000.
    const auto input = noise (192000 + 2 * 191968);
    const auto output = render (processor, input, 0, schedule.get(), 4096);
    for (int t = 192000; t < output.getNumSamples(); t += 97)
        ASSERT_EQ (output.getSample (0, t), output.getSample (0, t - 191968)) << t;
    // The seam has already played captured samples 0 to 31, so the replay starts at 32.
    EXPECT_EQ (output.getSample (1, 192000), input.getSample (1, 32));
}

TEST_F (BeatRepeatProcessing, ASeekStartsANewCaptureAtTheNewPosition)
{
    const auto schedule = buildBeatRepeatSchedule ({ region (0, 4, "1/8") }, rateHz, 120);
    const auto before = noise (20000);
    // Ends at 20000, past the 12000-sample capture, so the processor is replaying when the jump
    // comes.
    render (processor, before, 0, schedule.get());

    // Jump into the middle of the region: the next segment is live again, and it is what repeats.
    const auto after = noise (30000);
    // 50000 is not a multiple of 12000: the new segment runs from the seek position to 62000, not
    // along a grid counted from the region's start.
    const auto output = render (processor, after, 50000, schedule.get());
    for (int i = 0; i < 12000 - 32; ++i)
        ASSERT_EQ (output.getSample (0, i), after.getSample (0, i)) << i;
    EXPECT_EQ (output.getSample (0, 12000), after.getSample (0, 32));
}

TEST_F (BeatRepeatProcessing, AdjacentRegionsCaptureAfreshAtTheBoundary)
{
    // The first region ends at 24000, where the second starts, and each segment is 6000 samples.
    const auto schedule = buildBeatRepeatSchedule ({ region (0, 1, "1/16"), region (1, 1, "1/16") }, rateHz, 120);
    const auto input = noise (48000);
    const auto output = render (processor, input, 0, schedule.get());

    // Had the first region's loop carried on, these samples would be its replay and not the live
    // signal.
    for (int t = 24000; t < 24000 + 6000 - 32; ++t)
        ASSERT_EQ (output.getSample (1, t), input.getSample (1, t)) << t;
    EXPECT_EQ (output.getSample (1, 30000), input.getSample (1, 24032));
}

TEST_F (BeatRepeatProcessing, ANewScheduleOrResetRestartsTheCapture)
{
    const auto schedule = buildBeatRepeatSchedule ({ region (0, 4, "1/16") }, rateHz, 120);
    render (processor, noise (10000), 0, schedule.get());

    processor.reset();
    const auto input = noise (8000);
    // Position 10000 follows on from the last render, so the new capture cannot come from a seek,
    // only from the reset.
    auto output = render (processor, input, 10000, schedule.get());
    EXPECT_EQ (output.getSample (0, 100), input.getSample (0, 100)) << "capturing again after a reset";

    // The rebuilt schedule describes the same region and playback goes on without a gap, so the
    // restart comes from the change of schedule object alone.
    const auto rebuilt = buildBeatRepeatSchedule ({ region (0, 4, "1/16") }, rateHz, 120);
    output = render (processor, input, 18000, rebuilt.get());
    EXPECT_EQ (output.getSample (0, 100), input.getSample (0, 100)) << "capturing again with a new schedule";
}

TEST_F (BeatRepeatProcessing, RepeatsAMonoTrackAndPassesChannelsBeyondTheSecond)
{
    const auto schedule = buildBeatRepeatSchedule ({ region (0, 4, "1/16") }, rateHz, 120);

    juce::AudioBuffer<float> mono (1, 24000);
    mono.copyFrom (0, 0, noise (24000), 0, 0, 24000);
    const auto output = render (processor, mono, 0, schedule.get());
    for (int t = 6000; t < 24000; t += 13)
        ASSERT_EQ (output.getSample (0, t), output.getSample (0, t - 5968)) << t;

    processor.reset();
    juce::AudioBuffer<float> wide (3, 6000 + 512);
    wide.clear();
    // Sample 6100 lies after the 6000-sample capture, when the first two channels are being
    // replayed, and the third must still pass through.
    wide.setSample (2, 6100, 0.5f);
    processor.process (wide, 0, wide.getNumSamples(), 0, schedule.get());
    EXPECT_EQ (wide.getSample (2, 6100), 0.5f);
}

TEST_F (BeatRepeatProcessing, NeverAllocatesWhileProcessing)
{
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "no allocator hooks in this build";

    // Regions at 0 to 24000 and 48000 to 72000, with 96000 samples rendered, take the watched loop
    // through entry, capture, replay, exit and the gaps between.
    const auto schedule = buildBeatRepeatSchedule ({ region (0, 1, "1/16"), region (2, 1, "1/4") }, rateHz, 120);
    juce::AudioBuffer<float> block (2, 256);

    test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
    for (int64_t position = 0; position < 96000; position += 256)
    {
        block.clear();
        block.setSample (0, 3, 1.0f);
        processor.process (block, 0, 256, position, schedule.get());
    }
    processor.reset();
    processor.process (block, 0, 256, 1000, schedule.get());
    test::AudioThreadAllocations::stopWatching();

    EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0);
}

} // namespace quorvalen
