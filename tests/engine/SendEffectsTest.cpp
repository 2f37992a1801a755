/*
 * Tests the reverb and delay that tracks feed through send buffers, from the arithmetic of delay
 * times and tails up to rendered audio. SendRig prepares a SendEffectsProcessor, lets a callback
 * fill the two sends for a block, calls process and collects what lands in the output past an
 * offset. Most tests set parameters first, then render impulses, whose echoes can be located to
 * the sample. Processor state carries over from one run of a rig to the next, which the reset
 * tests depend on, while comparisons between settings use a fresh rig for each.
 */
#include "engine/SendEffects.h"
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
// Serves both as the size given to prepare and as the length of the blocks rendered by the rig, so
// those blocks never exceed what was prepared.
constexpr int blockSamples = 256;

/** Drives the processor block by block as the graph does: the sends are
    filled from sample 0, the returns land in a longer output buffer at an
    offset. `feed` writes the send signal of one block. */
class SendRig
{
public:
    // The sends stay stereo even when the output is mono. The output is longer than a block by the
    // offset, so a return written from sample 0 would miss the region that run reads.
    explicit SendRig (int outputChannels = 2)
        : reverbSend (2, blockSamples), delaySend (2, blockSamples), output (outputChannels, blockSamples + offset)
    {
        processor.prepare (rateHz, blockSamples);
    }

    /** Renders totalSamples and returns every output channel's samples. */
    template <typename Feed>
    std::vector<std::vector<float>> run (int64_t totalSamples, Feed&& feed)
    {
        // Rendering goes in whole blocks, so the result is rounded up: 48000 samples take 188
        // blocks and return 48128. The start passed to feed begins at 0 on each call, though the
        // processor keeps its echoes and tails from an earlier run.
        std::vector<std::vector<float>> result ((size_t) output.getNumChannels());
        for (int64_t start = 0; start < totalSamples; start += blockSamples)
        {
            // A feed may write just one sample or none, so without clearing, the previous block's
            // input would be sent again. Clearing the output keeps earlier returns out of the
            // samples collected below.
            reverbSend.clear();
            delaySend.clear();
            output.clear();
            feed (start, reverbSend, delaySend);
            processor.process (reverbSend, delaySend, output, offset, blockSamples);
            for (int channel = 0; channel < output.getNumChannels(); ++channel)
                result[(size_t) channel].insert (result[(size_t) channel].end(), output.getReadPointer (channel, offset),
                                                 output.getReadPointer (channel, offset) + blockSamples);
        }
        return result;
    }

    /** Puts a sample into a send at timeline position `at` when it falls in the block at `start`. */
    static void impulse (juce::AudioBuffer<float>& send, int channel, int64_t start, int64_t at, float value)
    {
        // An impulse at 300 is skipped in the block starting at 0 and lands at index 44 in the
        // block starting at 256. Feeds can therefore call this for each block without testing the
        // position themselves.
        if (at >= start && at < start + blockSamples && channel < send.getNumChannels())
            send.setSample (channel, (int) (at - start), value);
    }

    static constexpr int offset = 64;
    SendEffectsProcessor processor;
    juce::AudioBuffer<float> reverbSend, delaySend, output;
};

// Covers samples from `from` up to but not including `to`. The range must not be empty, since its
// length is the divisor.
float rms (const std::vector<float>& samples, size_t from, size_t to)
{
    double sum = 0.0;
    for (auto i = from; i < to; ++i)
        sum += (double) samples[i] * samples[i];
    return (float) std::sqrt (sum / (double) (to - from));
}

// Also leaves out the sample at `to`, so a range can stop right before an echo. An empty range
// gives 0.
float peak (const std::vector<float>& samples, size_t from, size_t to)
{
    float result = 0.0f;
    for (auto i = from; i < to; ++i)
        result = std::max (result, std::abs (samples[i]));
    return result;
}
} // namespace

//==============================================================================
struct NoteValueCase
{
    const char* name;
    const char* noteValue;
    double bpm;
    double expectedMs;
};

class DelayTimeForNoteValue : public testing::TestWithParam<NoteValueCase> {};

TEST_P (DelayTimeForNoteValue, FollowsTheTempo)
{
    // The expected times are rounded to two decimals, hence the tolerance: an eighth triplet at
    // 120 BPM is 500 / 3 = 166.667 ms, listed as 166.67.
    EXPECT_NEAR (delayTimeMsForNoteValue (GetParam().noteValue, GetParam().bpm), GetParam().expectedMs, 0.01);
}

// A quarter note lasts 60000 / BPM milliseconds. The last rows cover the fallbacks: an unlisted
// note value counts as an eighth, a tempo of zero or NaN as 120, and others are held within 15 to
// 999, so 1000 BPM gives 60000 / 999 = 60.06 ms.
INSTANTIATE_TEST_SUITE_P (
    Cases, DelayTimeForNoteValue,
    testing::Values (NoteValueCase { "QuarterAt120Bpm", "1/4", 120, 500 }, NoteValueCase { "EighthAt120Bpm", "1/8", 120, 250 },
                     NoteValueCase { "EighthTripletAt120Bpm", "1/8T", 120, 166.67 }, NoteValueCase { "SixteenthAt120Bpm", "1/16", 120, 125 },
                     NoteValueCase { "EighthTripletAt90Bpm", "1/8T", 90, 222.22 }, NoteValueCase { "UnknownValueIsAnEighth", "1/2", 120, 250 },
                     NoteValueCase { "ZeroBpmIs120", "1/4", 0, 500 }, NoteValueCase { "NaNBpmIs120", "1/4", std::numeric_limits<double>::quiet_NaN(), 500 },
                     NoteValueCase { "TempoAbove999IsClamped", "1/4", 1000, 60.06 }, NoteValueCase { "TempoBelow15IsClamped", "1/4", 10, 4000 }),
    test::rowName);

TEST (DelayTail, CountsEchoesUntilSixtyDecibelsDown)
{
    // Sixty decibels down is a factor of 0.001. At the capped feedback, ln 0.001 / ln 0.95 =
    // 134.7, rounded up to 135; at 0.5 it is 9.97, so 10. Feedback that is zero, negative or NaN
    // still leaves the first echo.
    EXPECT_EQ (delayRepeatCount (1.2f), 135) << "feedback is capped at 0.95";
    EXPECT_EQ (delayRepeatCount (0.5f), 10);
    EXPECT_EQ (delayRepeatCount (0.0f), 1);
    EXPECT_EQ (delayRepeatCount (-0.5f), 1);
    EXPECT_EQ (delayRepeatCount (std::numeric_limits<float>::quiet_NaN()), 1);

    // The tail is the repeat count times the delay: 135 x 0.5 s = 67.5 s. A delay of 5000 ms is
    // held to 4 s, and an infinite one counts as 1 ms, so ten repeats last 0.01 s.
    EXPECT_NEAR (delayTailSeconds (500, 0.95f), 67.5, 1e-9);
    EXPECT_NEAR (delayTailSeconds (5000, 0.0f), 4.0, 1e-9);
    EXPECT_NEAR (delayTailSeconds (std::numeric_limits<double>::infinity(), 0.5f), 0.01, 1e-9);
}

//==============================================================================
class DelayEcho : public testing::TestWithParam<NoteValueCase> {};

TEST_P (DelayEcho, ArrivesAtTheTempoSyncedIntervalOnEachSideWithoutBleed)
{
    SendRig rig;
    const auto timeMs = delayTimeMsForNoteValue (GetParam().noteValue, GetParam().bpm);
    // Rounded to the nearest sample: a sixteenth at 132 BPM is 113.636 ms or 5454.5 samples, which
    // becomes 5455.
    const auto interval = (int64_t) std::llround (timeMs * rateHz / 1000.0);
    rig.processor.setDelayParameters (timeMs, 0.5f, 1.0f, 1.0f, ParameterChange::immediate, true);

    // The two sides start at different times, so a leak from one into the other would break the
    // silence checked on that side.
    constexpr int64_t leftAt = 100, rightAt = 300;
    // The later second echo begins at 300 + 2 x interval and is summed over 400 samples, so 2000
    // extra samples hold it with room to spare.
    const auto out = rig.run (2 * interval + 2000, [&] (int64_t start, auto&, auto& delay)
    {
        SendRig::impulse (delay, 0, start, leftAt, 1.0f);
        SendRig::impulse (delay, 1, start, rightAt, 1.0f);
    });

    EXPECT_EQ (rig.processor.getDelayLengthSamples(), interval);
    for (const auto& [channel, at] : { std::pair { 0, leftAt }, std::pair { 1, rightAt } })
    {
        const auto& side = out[(size_t) channel];
        const auto echo = (size_t) (at + interval);
        EXPECT_EQ (peak (side, 0, echo), 0.0f) << "nothing before the first echo, channel " << channel;
        EXPECT_FLOAT_EQ (side[echo], 1.0f) << "the first echo has the full bandwidth";
        EXPECT_EQ (peak (side, echo + 1, echo + (size_t) interval), 0.0f) << "silence between echoes";

        // The second echo is the first fed back at 0.5 through the tone filter
        // once: smeared, but carrying half the first echo's area.
        double area = 0.0;
        // The sum is used because the filter spreads the echo over many samples, which makes a
        // single peak useless as a measure of its level.
        for (auto i = echo + (size_t) interval; i < echo + (size_t) interval + 400; ++i)
            area += side[i];
        EXPECT_NEAR (area, 0.5, 1e-3) << "channel " << channel;
    }
}

INSTANTIATE_TEST_SUITE_P (NoteValues, DelayEcho,
                          testing::Values (NoteValueCase { "EighthAt120Bpm", "1/8", 120, 250 }, NoteValueCase { "QuarterAt120Bpm", "1/4", 120, 500 },
                                           NoteValueCase { "SixteenthAt132Bpm", "1/16", 132, 113.64 }, NoteValueCase { "EighthTripletAt90Bpm", "1/8T", 90, 222.22 }),
                          test::rowName);

TEST (SendDelay, ReadsExactlyFourSecondsBackAtItsLongest)
{
    SendRig rig;
    // The request of 5 s is held to 4 s, or 192000 samples. The impulse at 10 must return at
    // 192010, which needs a delay line that can reach back the full length without being off by
    // one.
    rig.processor.setDelayParameters (5000.0, 0.0f, 1.0f, 1.0f, ParameterChange::immediate, true);
    const auto out = rig.run (192000 + 512, [] (int64_t start, auto&, auto& delay) { SendRig::impulse (delay, 0, start, 10, 1.0f); });

    EXPECT_EQ (rig.processor.getDelayLengthSamples(), 192000);
    EXPECT_FLOAT_EQ (out[0][192010], 1.0f);
}

TEST (SendDelay, KeepsItsLengthDuringPlaybackUntilTheNextReset)
{
    SendRig rig;
    rig.processor.setDelayParameters (100.0, 0.0f, 1.0f, 1.0f, ParameterChange::immediate, true);
    // The feed writes nothing; the block is rendered so that the processor takes up the parameters
    // before its length is read.
    rig.run (blockSamples, [] (auto&&...) {});
    ASSERT_EQ (rig.processor.getDelayLengthSamples(), 4800);

    // The last argument is false here, so the new 50 ms must wait. With true, as above, the length
    // is taken up without a reset request.
    rig.processor.setDelayParameters (50.0, 0.0f, 1.0f, 1.0f, ParameterChange::immediate, false);
    rig.run (blockSamples, [] (auto&&...) {});
    EXPECT_EQ (rig.processor.getDelayLengthSamples(), 4800) << "a time change while playing waits";

    // The pending 50 ms takes effect with the reset: 0.05 x 48000 = 2400 samples.
    rig.processor.requestReset();
    rig.run (blockSamples, [] (auto&&...) {});
    EXPECT_EQ (rig.processor.getDelayLengthSamples(), 2400);
}

TEST (SendDelay, AResetSilencesPendingEchoes)
{
    SendRig rig;
    rig.processor.setDelayParameters (250.0, 0.9f, 1.0f, 1.0f, ParameterChange::immediate, true);
    const auto impulseFirst = [] (int64_t start, auto&, auto& delay) { SendRig::impulse (delay, 0, start, 0, 1.0f); };
    // Renders 24 blocks, or 6144 samples, so the echo due at 12000 is still inside the delay line
    // when the reset is requested. Had it survived, it would appear at 5856 in the next run.
    rig.run (6000, impulseFirst);

    rig.processor.requestReset();
    const auto out = rig.run (30000, [] (auto&&...) {});
    EXPECT_EQ (peak (out[0], 0, out[0].size()), 0.0f);
    EXPECT_TRUE (rig.processor.isDelayIdle());
}

TEST (SendDelay, GoesIdleOnceItsTailHasPassed)
{
    SendRig rig;
    rig.processor.setDelayParameters (250.0, 0.0f, 1.0f, 1.0f, ParameterChange::immediate, true);
    // Short tail: max (delay + 50 ms, repeats x delay) = 12000 + 2400 samples after the last input.
    std::vector<bool> idle;
    rig.run (20000, [&] (int64_t start, auto&, auto& delay)
    {
        // Read before the block is processed, so entry k tells the state after k blocks.
        idle.push_back (rig.processor.isDelayIdle());
        SendRig::impulse (delay, 0, start, 0, 1.0f);
    });

    const auto blockOf = [] (int64_t sample) { return (size_t) (sample / blockSamples); };
    // Sample 14000 lies in block 54, whose entry was read after 13824 samples, before the tail
    // ends at 14400. The later check uses entry 58, read after 14848 samples; the two extra blocks
    // allow for the early reading and for the tail ending inside a block.
    EXPECT_FALSE (idle[blockOf (14000)]);
    EXPECT_TRUE (idle[blockOf (14400) + 2]);
}

//==============================================================================
TEST (SendReverb, RingsAfterItsInputAndDecaysToIdle)
{
    SendRig rig;
    rig.processor.setReverbParameters (0.6f, 0.5f, 0.5f, 1.0f, ParameterChange::immediate);

    // The right side gets twice the frequency of the left, so the two inputs differ. Six seconds
    // leave time for the tail to die away completely.
    const auto out = rig.run ((int64_t) (rateHz * 6), [] (int64_t start, auto& reverb, auto&)
    {
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSamples; ++i)
                if (start + i < 2400)  // a 50 ms burst
                    reverb.setSample (channel, i, (float) std::sin (0.05 * (double) (start + i) * (channel + 1)));
    });

    for (const auto& side : out)
    {
        const auto early = rms (side, 2400, 7200);    // 50..150 ms
        const auto later = rms (side, 24000, 28800);  // 500..600 ms
        EXPECT_GT (early, 0.01f);
        EXPECT_GT (later, 0.0f);
        EXPECT_LT (later, early * 0.5f);
    }
    EXPECT_NE (out[0][3000], out[1][3000]) << "a stereo tail";
    EXPECT_TRUE (rig.processor.isReverbIdle());
    // Compares with exact zero over the last half second: once idle, the reverb must not leave
    // even a tiny residue.
    EXPECT_EQ (peak (out[0], out[0].size() - 24000, out[0].size()), 0.0f) << "an idle reverb adds nothing";
}

TEST (SendReverb, MoreDecayRingsLonger)
{
    // Returns the RMS of the second half of the first second, despite its name. Each call builds
    // its own rig, so no tail from one decay setting reaches the other.
    const auto tailEnergy = [] (float decay)
    {
        SendRig rig;
        rig.processor.setReverbParameters (0.8f, decay, 1.0f, 1.0f, ParameterChange::immediate);
        const auto out = rig.run (48000, [] (int64_t start, auto& reverb, auto&) { SendRig::impulse (reverb, 0, start, 0, 1.0f); });
        return rms (out[0], 24000, 48000);
    };
    EXPECT_GT (tailEnergy (1.0f), 2.0f * tailEnergy (0.0f));
}

//==============================================================================
TEST (SendReturns, FoldIntoTheOnlyChannelOfAMonoOutput)
{
    SendRig rig (1);
    rig.processor.setDelayParameters (250.0, 0.0f, 1.0f, 1.0f, ParameterChange::immediate, true);
    rig.processor.setReverbParameters (0.5f, 0.5f, 1.0f, 1.0f, ParameterChange::immediate);

    // A mono graph fills only the sends' first channel; the second must not count.
    const auto out = rig.run (14000, [] (int64_t start, auto& reverb, auto& delay)
    {
        SendRig::impulse (delay, 0, start, 100, 1.0f);
        // A quarter-level impulse on the second channel would change the echo if it were mixed in;
        // averaged with the first it would give 0.625 instead of 1.
        SendRig::impulse (delay, 1, start, 100, 0.25f);
        SendRig::impulse (reverb, 0, start, 100, 1.0f);
    });

    ASSERT_EQ (out.size(), 1u);
    // The range ends before the echo at 100 + 12000 = 12100, so only the reverb can make it
    // non-zero.
    EXPECT_GT (rms (out[0], 200, 11000), 0.0f) << "the reverb return reaches the mono channel";
    // The echo sits on top of the reverb tail, so compare against a reverb-only render.
    SendRig reverbOnly (1);
    reverbOnly.processor.setReverbParameters (0.5f, 0.5f, 1.0f, 1.0f, ParameterChange::immediate);
    // With the same settings and impulse the reverb renders the same tail again, so subtracting it
    // at 12100 leaves the echo alone.
    const auto tail = reverbOnly.run (14000, [] (int64_t start, auto& reverb, auto&) { SendRig::impulse (reverb, 0, start, 100, 1.0f); });
    EXPECT_NEAR (out[0][12100] - tail[0][12100], 1.0f, 1e-5f) << "the echo at full level, from channel 0 only";
}

TEST (SendReturns, WriteOnlyTheChannelsTheOutputHas)
{
    const float left[] = { 1.0f, 2.0f }, right[] = { 3.0f, 5.0f };

    juce::AudioBuffer<float> wide (4, 3);
    wide.clear();
    wide.setSample (3, 1, 7.0f);
    // The arguments after the buffer are the output's channel count, the start sample and the
    // length. Starting at 1, left[1] lands at sample 2 and right[0] at sample 1. Channels past the
    // first two are not touched, so the 7 must remain.
    addStereoReturn (left, right, wide, 4, 1, 2);
    EXPECT_EQ (wide.getSample (0, 2), 2.0f);
    EXPECT_EQ (wide.getSample (1, 1), 3.0f);
    EXPECT_EQ (wide.getSample (2, 1), 0.0f);
    EXPECT_EQ (wide.getSample (3, 1), 7.0f);

    juce::AudioBuffer<float> mono (1, 2);
    mono.setSample (0, 0, 1.0f);
    mono.setSample (0, 1, 1.0f);
    // A mono output gets the average of both sides added to what it holds: 1 + (1 + 3) / 2 = 3,
    // and 1 + (2 + 5) / 2 = 4.5.
    addStereoReturn (left, right, mono, 2, 0, 2);
    EXPECT_EQ (mono.getSample (0, 0), 3.0f);
    EXPECT_EQ (mono.getSample (0, 1), 4.5f);

    juce::AudioBuffer<float> none (0, 2);
    // There is nothing to compare for an output without channels; the call just has to return
    // without touching a sample.
    addStereoReturn (left, right, none, 2, 0, 2);

    juce::AudioBuffer<float> stereo (2, 2);
    stereo.clear();
    addStereoReturn (left, right, stereo, 1, 0, 2);
    EXPECT_EQ (stereo.getSample (1, 0), 0.0f) << "a stated mono output is folded even into a wider buffer";
    EXPECT_EQ (stereo.getSample (0, 1), 3.5f);
}

//==============================================================================
TEST (SendEffects, IgnoreSendsAtOrBelowTheWakeThreshold)
{
    SendRig rig;
    rig.processor.setDelayParameters (10.0, 0.5f, 1.0f, 1.0f, ParameterChange::immediate, true);
    rig.processor.setReverbParameters (0.5f, 0.5f, 1.0f, 1.0f, ParameterChange::immediate);
    // The delay is 480 samples long, so had the faint input been accepted, its echoes would fall
    // well inside these 4800 samples.
    const auto out = rig.run (4800, [] (int64_t, auto& reverb, auto& delay)
    {
        for (auto* send : { &reverb, &delay })
            for (int channel = 0; channel < 2; ++channel)
                juce::FloatVectorOperations::fill (send->getWritePointer (channel), 1.0e-7f, blockSamples);
    });

    EXPECT_TRUE (rig.processor.isReverbIdle());
    EXPECT_TRUE (rig.processor.isDelayIdle());
    EXPECT_EQ (peak (out[0], 0, out[0].size()), 0.0f);
}

TEST (SendEffects, PassABlockLongerThanPreparedWithoutEffect)
{
    SendEffectsProcessor processor;
    processor.prepare (rateHz, 128);
    // A delay of 1 ms is 48 samples, so an echo would fall within this same block. Silence
    // therefore means that the block was passed over, not that the echo is still to come.
    processor.setDelayParameters (1.0, 0.5f, 1.0f, 1.0f, ParameterChange::immediate, true);

    juce::AudioBuffer<float> send (2, 256), output (2, 256);
    send.clear();
    send.setSample (0, 0, 1.0f);
    output.clear();
    processor.process (send, send, output, 0, 256);
    EXPECT_EQ (output.getMagnitude (0, 256), 0.0f);
    EXPECT_TRUE (processor.isDelayIdle());
}

TEST (SendEffects, ParameterChangesGlideUnlessImmediate)
{
    const auto firstEcho = [] (ParameterChange change)
    {
        SendRig rig;
        rig.processor.setDelayParameters (1.0, 0.0f, 1.0f, 1.0f, change, true);
        // The echo returns after 48 samples, inside the first block. With a glide it already
        // carries the step of the whole block, 1 - exp (-256 / 960) = 0.234, so the gain moves per
        // block and not per sample.
        return rig.run (blockSamples, [] (int64_t start, auto&, auto& delay) { SendRig::impulse (delay, 0, start, 0, 1.0f); })[0][48];
    };
    EXPECT_FLOAT_EQ (firstEcho (ParameterChange::immediate), 1.0f);
    // One 256-sample block of a 20 ms glide from 0 toward 1.
    EXPECT_NEAR (firstEcho (ParameterChange::glide), 1.0f - std::exp (-256.0f / 960.0f), 1e-4f);
}

TEST (SendEffects, ProcessWithoutAllocating)
{
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "no allocator hooks in this build";

    SendRig rig;
    rig.processor.setDelayParameters (250.0, 0.7f, 0.5f, 0.8f, ParameterChange::glide, false);
    rig.processor.setReverbParameters (0.7f, 0.6f, 0.4f, 0.8f, ParameterChange::glide);
    juce::Random random (3);

    // Watching starts after the rig, its parameters and the random generator are set up, since
    // those may allocate. The loop calls process directly because SendRig::run grows its result
    // vectors.
    test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
    // Forty blocks of noise followed by silence take both effects through input and tail, and the
    // reset at block 200 puts that path under watch too.
    for (int block = 0; block < 400; ++block)
    {
        for (auto* send : { &rig.reverbSend, &rig.delaySend })
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < blockSamples; ++i)
                    send->setSample (channel, i, block < 40 ? random.nextFloat() - 0.5f : 0.0f);
        if (block == 200)
            rig.processor.requestReset();
        rig.processor.process (rig.reverbSend, rig.delaySend, rig.output, SendRig::offset, blockSamples);
    }
    // Stops before the expectation, so that allocations made by the test framework are not
    // counted.
    test::AudioThreadAllocations::stopWatching();

    EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0);
}

} // namespace quorvalen
