// The mix glue compressor and the safety limiter rendered offline on
// generated signals and checked on samples.
#include "engine/BusCompressor.h"
#include "engine/SafetyLimiter.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
// Durations become sample counts through this rate: the 5 ms crossfade checked further down is 240
// samples, and one second of release is 48000.
constexpr double rateHz = 48000.0;
// Several render lengths are not multiples of 256 (48000 = 187 x 256 + 128), so those renders end
// in a shorter block.
constexpr int blockSamples = 256;

juce::AudioBuffer<float> makeConstant (float value, int numSamples, int numChannels = 2)
{
    // A juce::AudioBuffer built from its sizes alone holds undefined contents, so each channel has
    // to be filled over its whole length.
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, numSamples);
    return buffer;
}

// Processes the buffer in place from front to back and cuts the last block to what is left. The
// processors carry state from one call into the next, so the blocks must follow each other in
// order. Being a template, it takes both processors, which share the call process (buffer, start,
// count).
template <typename Processor>
void renderInBlocks (Processor& processor, juce::AudioBuffer<float>& buffer, int block = blockSamples)
{
    for (int start = 0; start < buffer.getNumSamples(); start += block)
        processor.process (buffer, start, juce::jmin (block, buffer.getNumSamples() - start));
}

// Both values must be non-zero and of the same sign, otherwise the logarithm has no finite result.
// Half the input level reads as -6.02 dB.
double gainDb (float output, float input) { return 20.0 * std::log10 ((double) output / (double) input); }

//==============================================================================
struct CurveCase
{
    const char* name;
    float maxMakeupDb;
    float amount;
    float inputDbfs;
    // Make-up minus reduction, so it is negative where the reduction outweighs the make-up.
    double expectedGainDb;
};

class CompressorCurve : public testing::TestWithParam<CurveCase> {};

// A steady level settles on the static curve: make-up minus the reduction of
// a soft-knee compressor with threshold -24 x amount dB and ratio 1 + 3 x amount.
TEST_P (CompressorCurve, SettlesOnTheStaticGain)
{
    const auto& p = GetParam();
    BusCompressor compressor (p.maxMakeupDb);
    compressor.setAmount (p.amount, ParameterChange::glide);
    compressor.prepare (rateHz, 2);

    // Amplitude changes by a factor of ten per 20 dB: -40 dBFS is 0.01 and 0 dBFS is 1.
    const float input = std::pow (10.0f, p.inputDbfs / 20.0f);
    auto buffer = makeConstant (input, 48000);
    renderInBlocks (compressor, buffer);
    // Reads the last sample of one second, by which time the gain has to have settled to within
    // 0.005 dB. Both channels got the same input, so the next check can ask for exact equality.
    EXPECT_NEAR (gainDb (buffer.getSample (0, 47999), input), p.expectedGainDb, 0.005);
    EXPECT_EQ (buffer.getSample (0, 47999), buffer.getSample (1, 47999));
}

// The uncapped make-up equals the reduction the curve itself gives at -12 dBFS. Amount 0.75 has
// threshold -18 and ratio 3.25, so 6 x (1 - 1 / 3.25) = 4.153846 dB; amount 1 gives 12 x 0.75 = 9
// dB. Amount 0.5 has its threshold right at -12, where the 6 dB knee yields 0.6 x 3 x 3 / 12 =
// 0.45 dB. The glue limit cuts the first two to 3 dB.
INSTANTIATE_TEST_SUITE_P (MakeUp, CompressorCurve, testing::Values (
    // Below every knee only the make-up acts.
    CurveCase { "GlueAtFullAmountIsCappedAt3dB", BusCompressor::glueMaxMakeupDb, 1.0f, -40.0f, 3.0 },
    CurveCase { "GlueAtThreeQuartersIsCappedAt3dB", BusCompressor::glueMaxMakeupDb, 0.75f, -40.0f, 3.0 },
    CurveCase { "GlueAtHalfAmountMakesUp045dB", BusCompressor::glueMaxMakeupDb, 0.5f, -40.0f, 0.45 },
    CurveCase { "LevelerAtFullAmountMakesUp9dB", BusCompressor::levelerMaxMakeupDb, 1.0f, -40.0f, 9.0 },
    CurveCase { "LevelerAtThreeQuartersMakesUp415dB", BusCompressor::levelerMaxMakeupDb, 0.75f, -40.0f, 4.153846 },
    CurveCase { "ZeroAmountMakesUpNothing", BusCompressor::levelerMaxMakeupDb, 0.0f, -3.0f, 0.0 }),
    test::rowName);

// At amount 1 the slope is 1 - 1/4 = 0.75 and the knee spans -27 to -21 dBFS. At the threshold the
// knee takes 0.75 x 3 x 3 / 12 = 0.5625 dB; from its top on the reduction is 0.75 x (level + 24),
// such as 13.5 dB at -6 dBFS. Amount 0.5 at 0 dBFS gives 12 x 0.6 = 7.2 dB.
INSTANTIATE_TEST_SUITE_P (Reduction, CompressorCurve, testing::Values (
    CurveCase { "AtTheThresholdTheKneeTakes05625dB", BusCompressor::glueMaxMakeupDb, 1.0f, -24.0f, 3.0 - 0.5625 },
    CurveCase { "AtTheKneeTopTheRatioApplies", BusCompressor::glueMaxMakeupDb, 1.0f, -21.0f, 3.0 - 2.25 },
    CurveCase { "AtMinus12dBFSTheReductionIs9dB", BusCompressor::glueMaxMakeupDb, 1.0f, -12.0f, 3.0 - 9.0 },
    CurveCase { "AtMinus6dBFSTheReductionIs135dB", BusCompressor::glueMaxMakeupDb, 1.0f, -6.0f, 3.0 - 13.5 },
    CurveCase { "HalfAmountHasRatio25AboveMinus12dB", BusCompressor::levelerMaxMakeupDb, 0.5f, 0.0f, 0.45 - 7.2 }),
    test::rowName);

TEST (BusCompressor, MonoCompressorReadsAndWritesChannelZeroOnly)
{
    // Prepared for one channel but handed a buffer of two, so the channel count from prepare() has
    // to decide what is processed.
    BusCompressor compressor (BusCompressor::glueMaxMakeupDb);
    compressor.setAmount (1.0f, ParameterChange::glide);
    compressor.prepare (rateHz, 1);

    // A loud second channel must neither be touched nor drive the reduction.
    auto buffer = makeConstant (0.01f, 9600);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (1), 0.9f, 9600);
    renderInBlocks (compressor, buffer);

    // If the 0.9 on channel 1 drove the detector, about 17.3 dB of reduction would turn the
    // expected +3 dB into roughly -14.3 dB.
    EXPECT_NEAR (gainDb (buffer.getSample (0, 9599), 0.01f), 3.0, 0.005);
    EXPECT_EQ (buffer.getSample (1, 9599), 0.9f);
}

TEST (BusCompressor, KeepsReleasingAfterTheAmountReturnsToZero)
{
    BusCompressor compressor (BusCompressor::glueMaxMakeupDb);
    compressor.setAmount (1.0f, ParameterChange::immediate);
    compressor.prepare (rateHz, 2);
    // 0.5 is -6.02 dBFS, which lies 17.98 dB over the threshold of -24; times 0.75 that is the
    // 13.4846 dB of reduction expected below.
    auto loud = makeConstant (0.5f, 24000);
    renderInBlocks (compressor, loud);

    // The make-up goes at once with the amount while the reduction already built up stays. The
    // first quiet sample is therefore expected at the full -13.4846 dB, without 3 dB of make-up
    // added to it.
    compressor.setAmount (0.0f, ParameterChange::immediate);
    auto quiet = makeConstant (0.01f, 4 * 48000);
    renderInBlocks (compressor, quiet);

    // Release is 250 ms: the reduction a steady 0.5 received (13.48 dB) is
    // still there at first, e^-4 of it after one second, and none after three
    // (it decayed below 1e-4 dB and the compressor bypasses itself).
    EXPECT_NEAR (gainDb (quiet.getSample (0, 0), 0.01f), -13.4846, 0.005);
    EXPECT_NEAR (gainDb (quiet.getSample (0, 48000), 0.01f), -13.4846 * std::exp (-4.0), 0.005);
    // The release alone would still leave 13.4846 x e^-12, about 8.3e-5 dB, which a float
    // comparison would notice. Exact equality therefore shows the bypass.
    EXPECT_EQ (quiet.getSample (0, 3 * 48000), 0.01f);
}

//==============================================================================
struct LimiterCase
{
    const char* name;
    float peak;
    // Largest magnitude on the left channel after limiting. It may exceed the input peak: on the
    // knee 0.85 becomes 0.8636, a gain of about 1.016.
    float expectedPeak;
};

class LimiterCeiling : public testing::TestWithParam<LimiterCase> {};

// A 1 kHz sine at 48 kHz has a sample exactly on its peak every 48 samples.
TEST_P (LimiterCeiling, MapsThePeakOntoTheSoftCeiling)
{
    const auto& p = GetParam();
    SafetyLimiter limiter (true);
    limiter.prepare (rateHz);

    juce::AudioBuffer<float> buffer (2, 4800);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        const auto x = (float) std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / rateHz);
        buffer.setSample (0, i, p.peak * x);
        buffer.setSample (1, i, 0.5f * p.peak * x);  // quieter side follows the linked gain
    }
    // The limiter works in place, so the input is copied first to compare against.
    const auto input = buffer;
    renderInBlocks (limiter, buffer);

    EXPECT_NEAR (buffer.getMagnitude (0, 0, 4800), p.expectedPeak, 1.0e-6f);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
    {
        // The sine starts at exactly 0, where output / input would be 0 / 0 and the gain
        // undefined.
        if (input.getSample (0, i) == 0.0f)
            continue;
        const float gain = buffer.getSample (0, i) / input.getSample (0, i);
        // The gain measured on the louder channel has to explain the quieter one too; separate
        // gains per channel would shift the stereo image and fail here.
        ASSERT_NEAR (buffer.getSample (1, i), input.getSample (1, i) * gain, 1.0e-6f) << i;
        ASSERT_LE (std::abs (buffer.getSample (0, i)), SafetyLimiter::ceiling + 1.0e-7f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Peaks, LimiterCeiling, testing::Values (
    LimiterCase { "FullScaleComesOutAtMinus1dBFS", 1.0f, 0.89125094f },
    LimiterCase { "TwiceFullScaleComesOutAtMinus1dBFS", 2.0f, 0.89125094f },
    LimiterCase { "PeakOnTheKneeFollowsTheCubic", 0.85f, 0.86360983f },
    LimiterCase { "PeakBelowTheKneePassesUnchanged", 0.5f, 0.5f }),
    test::rowName);

// Peaks above the ceiling, finely spaced, on both signs: the loudest sample
// times ceiling / peak rounds up to the float above the ceiling for some of
// them, which must not reach the device.
TEST (SafetyLimiter, PutsNoSampleAboveTheCeiling)
{
    SafetyLimiter limiter (true);
    limiter.prepare (rateHz);
    constexpr int samples = 100000;
    juce::AudioBuffer<float> buffer (2, samples);
    for (int i = 0; i < samples; ++i)
    {
        // The peaks run from the ceiling itself up to about 4.89 in steps of 4.0e-5.
        const float peak = SafetyLimiter::ceiling + (float) i * 4.0e-5f;
        buffer.setSample (0, i, i % 2 == 0 ? peak : -peak);
        // At half the level the right channel never sets the linked gain, so checking the left one
        // is enough.
        buffer.setSample (1, i, -0.5f * buffer.getSample (0, i));
    }
    renderInBlocks (limiter, buffer);
    for (int i = 0; i < samples; ++i)
        ASSERT_LE (std::abs (buffer.getSample (0, i)), SafetyLimiter::ceiling) << i;
}

// Both channels peak below the knee (0.5 and 0.79). The comparison is exact, so even a gain that
// is off by rounding alone would fail.
TEST (SafetyLimiter, QuietSignalPassesBitExact)
{
    SafetyLimiter limiter (true);
    limiter.prepare (rateHz);
    juce::AudioBuffer<float> buffer (2, 1000);
    for (int i = 0; i < 1000; ++i)
    {
        buffer.setSample (0, i, 0.5f * (float) std::sin (0.05 * i));
        buffer.setSample (1, i, -0.79f * (float) std::cos (0.03 * i));
    }
    const auto input = buffer;
    renderInBlocks (limiter, buffer);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ (buffer.getSample (c, i), input.getSample (c, i));
}

struct SwitchCase
{
    const char* name;
    bool fromEnabled;
    ParameterChange change;
};

class LimiterSwitch : public testing::TestWithParam<SwitchCase> {};

// On a steady 1.0 the limited level is the ceiling, so each output sample
// shows the crossfade position: 240 samples (5 ms) at 48 kHz, or none with
// `immediate`.
TEST_P (LimiterSwitch, CrossfadesOverFiveMillisecondsUnlessImmediate)
{
    const auto& p = GetParam();
    SafetyLimiter limiter (p.fromEnabled);
    limiter.prepare (rateHz);
    auto buffer = makeConstant (1.0f, 1024);
    // One block runs in the old state first, so the switch reaches a limiter that is already
    // processing.
    limiter.process (buffer, 0, blockSamples);

    limiter.setEnabled (! p.fromEnabled, p.change);
    for (int start = blockSamples; start < 1024; start += blockSamples)
        limiter.process (buffer, start, blockSamples);

    const float dry = 1.0f, wet = SafetyLimiter::ceiling;
    for (int k = 0; k < 1024 - blockSamples; ++k)
    {
        // Sample 0 after the switch is still fully in the old state. When enabling, sample 120 is
        // halfway: 1 + (0.89125 - 1) x 0.5 = 0.9456. The 240 samples end inside the first block
        // after the switch, and the two later blocks check that the new state holds.
        const float fadeIn = p.change == ParameterChange::immediate ? 1.0f : juce::jmin (1.0f, (float) k / 240.0f);
        const float mix = p.fromEnabled ? 1.0f - fadeIn : fadeIn;
        ASSERT_NEAR (buffer.getSample (0, blockSamples + k), dry + (wet - dry) * mix, 2.0e-6f) << k;
    }
}

INSTANTIATE_TEST_SUITE_P (Directions, LimiterSwitch, testing::Values (
    SwitchCase { "DisablingFadesOut", true, ParameterChange::glide },
    SwitchCase { "EnablingFadesIn", false, ParameterChange::glide },
    SwitchCase { "DisablingImmediatelyLeavesTheNextBlockUnprocessed", true, ParameterChange::immediate },
    SwitchCase { "EnablingImmediatelyLimitsTheNextBlock", false, ParameterChange::immediate }),
    test::rowName);

struct NonFiniteCase
{
    const char* name;
    float bad;
    bool enabled;
};

class LimiterNonFinite : public testing::TestWithParam<NonFiniteCase> {};

// The bad values sit at different positions on the two channels, so each has a good sample beside
// it on the other channel. Those and the later samples must stay exactly 0.5: a NaN or infinity
// reaching the linked gain or any kept state would change them.
TEST_P (LimiterNonFinite, ReplacesTheSampleWithSilenceAndSparesTheOtherChannel)
{
    const auto& p = GetParam();
    SafetyLimiter limiter (p.enabled);
    limiter.prepare (rateHz);

    auto buffer = makeConstant (0.5f, 64);
    buffer.setSample (0, 10, p.bad);
    buffer.setSample (1, 20, p.bad);
    limiter.process (buffer, 0, 64);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 64; ++i)
        {
            const bool replaced = (c == 0 && i == 10) || (c == 1 && i == 20);
            // A NaN compares unequal to everything, so one that got through fails here as well.
            ASSERT_EQ (buffer.getSample (c, i), replaced ? 0.0f : 0.5f) << "channel " << c << " sample " << i;
        }
    // One count per replaced sample, with the limiter disabled too.
    EXPECT_EQ (limiter.getNonFiniteSampleCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P (Values, LimiterNonFinite, testing::Values (
    NonFiniteCase { "NaN", std::numeric_limits<float>::quiet_NaN(), true },
    NonFiniteCase { "PlusInfinity", std::numeric_limits<float>::infinity(), true },
    NonFiniteCase { "MinusInfinity", -std::numeric_limits<float>::infinity(), true },
    NonFiniteCase { "InfinityWhileDisabled", std::numeric_limits<float>::infinity(), false }),
    test::rowName);

} // namespace
} // namespace quorvalen
