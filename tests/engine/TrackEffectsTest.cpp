// The track effects rendered offline on generated signals and checked sample
// by sample, or by the amplitude of a steady sine after the effect.
#include "engine/DelayCompensationLine.h"
#include "engine/InsertProcessor.h"
#include "engine/TrackFxChain.h"
#include "AudioThreadAllocations.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr double defaultRateHz = 48000.0;
constexpr int blockSamples = 256;
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// The phase is worked out in double from the absolute index, so no rounding error builds up along
// the buffer. It starts at zero in each call, and both channels carry the same signal.
juce::AudioBuffer<float> makeSine (double frequencyHz, float amplitude, int numSamples, double rateHz)
{
    juce::AudioBuffer<float> buffer (2, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        const auto x = amplitude * (float) std::sin (juce::MathConstants<double>::twoPi * frequencyHz * i / rateHz);
        buffer.setSample (0, i, x);
        buffer.setSample (1, i, x);
    }
    return buffer;
}

// The fill is needed because a newly constructed juce::AudioBuffer holds undefined samples.
juce::AudioBuffer<float> makeConstant (float value, int numSamples, int numChannels = 2)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, numSamples);
    return buffer;
}

/** Runs `process (buffer, start, n)` over the buffer in blocks, as the graph would. */
void renderInBlocks (juce::AudioBuffer<float>& buffer, const std::function<void (juce::AudioBuffer<float>&, int, int)>& process,
                     int block = blockSamples)
{
    // The last block is cut to what remains, so a length need not be a multiple of the block: 1000
    // samples in blocks of 256 run as 256, 256, 256 and 232.
    for (int start = 0; start < buffer.getNumSamples(); start += block)
        process (buffer, start, juce::jmin (block, buffer.getNumSamples() - start));
}

/** Amplitude of the sinusoid at `frequencyHz` in samples [from, end), by a
    least-squares fit of sine and cosine (exact for a steady sine, whatever
    the number of periods). */
double sineAmplitude (const juce::AudioBuffer<float>& buffer, int channel, int from, double frequencyHz, double rateHz)
{
    // Running sums of the 2x2 normal equations for y = a sin + b cos: products of the two basis
    // waves, and of the signal with each.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (int i = from; i < buffer.getNumSamples(); ++i)
    {
        const double phase = juce::MathConstants<double>::twoPi * frequencyHz * i / rateHz;
        const double s = std::sin (phase), c = std::cos (phase), y = buffer.getSample (channel, i);
        ss += s * s; sc += s * c; cc += c * c; ys += y * s; yc += y * c;
    }
    // Cramer's rule solves for a and b. The determinant vanishes where sine and cosine are not
    // independent, at 0 Hz and at half the sample rate, so the probe frequency must lie strictly
    // between them. The root of a² + b² drops the phase, so a filter's phase shift does not alter
    // the result.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    return std::sqrt (a * a + b * b);
}

/** The tone's steady-state gain at one frequency, in dB, on both channels. */
double toneGainDb (ToneEq& tone, double frequencyHz, double rateHz)
{
    // One second of signal. Only its second half is measured, which leaves the filters half a
    // second to settle after the sine's sudden start.
    const int numSamples = (int) rateHz;
    auto buffer = makeSine (frequencyHz, 0.5f, numSamples, rateHz);
    renderInBlocks (buffer, [&] (auto& b, int s, int n) { tone.process (b, s, n); });
    const double left = sineAmplitude (buffer, 0, numSamples / 2, frequencyHz, rateHz);
    const double right = sineAmplitude (buffer, 1, numSamples / 2, frequencyHz, rateHz);
    EXPECT_NEAR (left, right, 1.0e-6) << "channels must be filtered alike";
    // The explicit floor replaces JUCE's default of -100 dB, so strong attenuation is reported as
    // measured and not cut off near the -80 dB these cases look for.
    return juce::Decibels::gainToDecibels (left / 0.5, -400.0);
}

//==============================================================================
struct ToneCase
{
    const char* name;
    double rateHz;
    // The sign of filter picks the type, positive for high-pass and negative for low-pass, and its
    // magnitude is the travel. The three shelf and peak gains are in dB.
    float bassDb, midDb, trebleDb, filter;
    double probeHz, expectedDb, toleranceDb;
};

class ToneResponse : public testing::TestWithParam<ToneCase> {};

TEST_P (ToneResponse, MatchesTheDesignedGain)
{
    const auto& p = GetParam();
    ToneEq tone;
    // Targets are set before prepare, so the run is meant to start from these settings. The
    // discarded first half of the signal would also hide a short glide.
    tone.setTargets (p.bassDb, p.midDb, p.trebleDb, p.filter, ParameterChange::glide);
    tone.prepare (p.rateHz, 2);
    EXPECT_NEAR (toneGainDb (tone, p.probeHz, p.rateHz), p.expectedDb, p.toleranceDb);
}

// Half power, 10 log10(1/2), which a Butterworth response has at its cut-off whatever its order.
constexpr double cornerDb = -3.0103;  // a 4th-order Butterworth cascade at its cut-off

// The corner rows fit a geometric sweep: high-pass 20 * 100^f Hz, giving 200 Hz at 0.5 and 2000 Hz
// at 1, and low-pass 20000 / 80^|f| Hz, giving 2236 Hz at -0.5 and 250 Hz at -1. At 16 kHz the
// corner is held at 0.49 of the rate, 7840 Hz. The dead-zone rows probe the far ends of the band,
// where a high-pass near 20 Hz or a low-pass near 20 kHz would show a clear loss.
INSTANTIATE_TEST_SUITE_P (Filter, ToneResponse, testing::Values (
    ToneCase { "HighPassAt2kHzIsDown3dBAtItsCorner", 48000, 0, 0, 0, 1.0f, 2000, cornerDb, 0.02 },
    ToneCase { "HighPassFalls80dBADecadeBelow", 48000, 0, 0, 0, 1.0f, 200, -80.2, 0.5 },
    ToneCase { "HighPassLeavesTheTopAlone", 48000, 0, 0, 0, 1.0f, 16000, 0.0, 0.01 },
    ToneCase { "HighPassAt200HzAtHalfTravel", 48000, 0, 0, 0, 0.5f, 200, cornerDb, 0.02 },
    ToneCase { "LowPassAt250HzIsDown3dBAtItsCorner", 48000, 0, 0, 0, -1.0f, 250, cornerDb, 0.02 },
    ToneCase { "LowPassFalls80dBADecadeAbove", 48000, 0, 0, 0, -1.0f, 2500, -80.15, 0.5 },
    ToneCase { "LowPassLeavesTheBottomAlone", 48000, 0, 0, 0, -1.0f, 25, 0.0, 0.01 },
    ToneCase { "LowPassAt2236HzAtHalfTravel", 48000, 0, 0, 0, -0.5f, 2236.068, cornerDb, 0.02 },
    ToneCase { "LowPassOf10kHzAt16kHzIsDesignedAt7840Hz", 16000, 0, 0, 0, -0.158f, 7840, cornerDb, 0.02 },
    ToneCase { "DeadZoneLeavesTheBottomUntouched", 48000, 0, 0, 0, 0.0005f, 20, 0.0, 1.0e-6 },
    ToneCase { "DeadZoneLeavesTheTopUntouched", 48000, 0, 0, 0, 0.0005f, 20000, 0.0, 1.0e-6 }),
    test::rowName);

// A shelf has half its dB gain at its corner, so 15 dB reads 7.5 dB at 250 Hz for bass and at 4
// kHz for treble. The 16 kHz row checks that the treble corner stays put when it falls at a
// quarter of the sample rate.
INSTANTIATE_TEST_SUITE_P (Shelves, ToneResponse, testing::Values (
    ToneCase { "BassBoostReachesFullGainWellBelow250Hz", 48000, 15, 0, 0, 0, 20, 15.0, 0.01 },
    ToneCase { "BassBoostIsHalfwayAt250Hz", 48000, 15, 0, 0, 0, 250, 7.5, 0.01 },
    ToneCase { "BassBoostLeavesTheTopAlone", 48000, 15, 0, 0, 0, 10000, 0.0, 0.01 },
    ToneCase { "BassCutReachesFullCut", 48000, -15, 0, 0, 0, 20, -15.0, 0.01 },
    ToneCase { "BassBeyondTheRangeIsClampedTo15dB", 48000, 40, 0, 0, 0, 20, 15.0, 0.01 },
    ToneCase { "MidPeakHasItsGainAt1kHz", 48000, 0, 12, 0, 0, 1000, 12.0, 0.01 },
    ToneCase { "TrebleBoostIsHalfwayAt4kHz", 48000, 0, 0, 15, 0, 4000, 7.5, 0.01 },
    ToneCase { "TrebleBoostReachesFullGainAt20kHz", 48000, 0, 0, 15, 0, 20000, 15.0, 0.01 },
    ToneCase { "TrebleBoostLeavesTheBottomAlone", 48000, 0, 0, 15, 0, 50, 0.0, 0.01 },
    ToneCase { "TrebleShelfStaysAt4kHzWhenSampledAt16kHz", 16000, 0, 0, 15, 0, 4000, 7.5, 0.01 }),
    test::rowName);

// Exact equality is the point: filters still running with flat settings could round the low bits,
// so the tone stage has to hand samples through untouched once the glide has finished.
TEST (ToneEq, ReturnsToBitExactPassThroughOnceItGlidedBackToFlat)
{
    ToneEq tone;
    tone.setTargets (6, -4, 3, 0.3f, ParameterChange::glide);
    tone.prepare (defaultRateHz, 2);
    auto warmUp = makeSine (440, 0.5f, 24000, defaultRateHz);
    renderInBlocks (warmUp, [&] (auto& b, int s, int n) { tone.process (b, s, n); });

    // A full second is rendered after the change, so the glide is over and any filter tail has
    // passed before the comparison starts.
    tone.setTargets (0, 0, 0, 0, ParameterChange::glide);
    auto glide = makeSine (440, 0.5f, 48000, defaultRateHz);
    renderInBlocks (glide, [&] (auto& b, int s, int n) { tone.process (b, s, n); });

    const auto input = makeSine (440, 0.5f, 1024, defaultRateHz);
    auto output = input;
    renderInBlocks (output, [&] (auto& b, int s, int n) { tone.process (b, s, n); });
    for (int i = 0; i < input.getNumSamples(); ++i)
        ASSERT_EQ (output.getSample (0, i), input.getSample (0, i)) << "sample " << i;
}

//==============================================================================
TEST (Saturator, GlidesToANewMixWithATwentyMillisecondOnePolePerBlock)
{
    Saturator saturation;
    saturation.setTargets (1.0f, 0.0f, ParameterChange::immediate);
    saturation.prepare (defaultRateHz);
    // Called after prepare, so the mix has a running state to glide from. A setting made before
    // prepare is taken as the starting point, as the mix of 0 is here.
    saturation.setMix (1.0f, ParameterChange::glide);

    // A constant input through drive 1 saturates to tanh(10 x) / tanh(10); the
    // block's mix is where the output lies between input and saturated value.
    constexpr float x = 0.05f;
    const float saturated = (float) (std::tanh (10.0 * x) / std::tanh (10.0));
    constexpr int glideBlock = 480;  // 10 ms: each block keeps exp(-0.5) of the distance
    auto buffer = makeConstant (x, glideBlock * 6);
    renderInBlocks (buffer, [&] (auto& b, int s, int n) { saturation.process (b, s, n); }, glideBlock);

    for (int block = 1; block <= 6; ++block)
    {
        // Inverts the blend y = x + mix * (saturated - x). The mix is constant within a block, so
        // one sample is enough; the eighth is used because the first sample of the run is averaged
        // with the silence before it. Expected are 0.393 after block 1 and 0.632 after block 2.
        const float mix = (buffer.getSample (0, (block - 1) * glideBlock + 7) - x) / (saturated - x);
        EXPECT_NEAR (mix, 1.0 - std::exp (-0.5 * block), 1.0e-4) << "block " << block;
    }
}

// Here the change comes after prepare, unlike in the level cases below, so it is the immediate
// flag that must skip the glide. Drive 1 gives k = 10, and 0.05 becomes tanh(0.5) / tanh(10) =
// 0.462.
TEST (Saturator, ImmediateTakesTheNewSettingsAtTheNextBlock)
{
    Saturator saturation;
    saturation.prepare (defaultRateHz);
    saturation.setTargets (1.0f, 1.0f, ParameterChange::immediate);

    auto buffer = makeConstant (0.05f, 64);
    saturation.process (buffer, 0, 64);
    EXPECT_NEAR (buffer.getSample (0, 63), std::tanh (0.5) / std::tanh (10.0), 1.0e-6);
}

struct SaturationCase
{
    const char* name;
    float drive, mix, input, expected;
};

class SaturationLevels : public testing::TestWithParam<SaturationCase> {};

// A constant input lands on the curve itself: tanh(k x) / tanh(k) with k = 9 drive^2 + 1.
TEST_P (SaturationLevels, ConstantInputSitsOnTheNormalisedCurve)
{
    const auto& p = GetParam();
    Saturator saturation;
    saturation.setTargets (p.drive, p.mix, ParameterChange::glide);
    saturation.prepare (defaultRateHz);

    // The last sample is read because the first one is averaged over the step from silence up to
    // the constant.
    auto buffer = makeConstant (p.input, 512);
    saturation.process (buffer, 0, 512);
    for (int c = 0; c < 2; ++c)
        EXPECT_NEAR (buffer.getSample (c, 511), p.expected, 1.0e-6) << "channel " << c;
}

INSTANTIATE_TEST_SUITE_P (Curve, SaturationLevels, testing::Values (
    SaturationCase { "FullScaleStaysAtFullScale", 1.0f, 1.0f, 1.0f, 1.0f },
    SaturationCase { "NegativeFullScaleStaysAtFullScale", 1.0f, 1.0f, -1.0f, -1.0f },
    SaturationCase { "QuietInputIsLiftedTowardTheCurve", 1.0f, 1.0f, 0.05f, 0.46211716f },
    SaturationCase { "HalfMixBlendsHalfway", 1.0f, 0.5f, 0.05f, 0.25605858f },
    SaturationCase { "HalfDriveIsGentler", 0.5f, 1.0f, 0.5f, 0.5f + (0.92813282f - 0.5f) * 0.5f },
    SaturationCase { "ZeroDriveIsTransparent", 0.0f, 1.0f, 0.3f, 0.3f },
    SaturationCase { "ZeroMixIsTransparent", 1.0f, 0.0f, 0.3f, 0.3f },
    SaturationCase { "NonFiniteMixMeansFullMix", 1.0f, nan, 0.05f, 0.46211716f }),
    test::rowName);

TEST (Saturator, MovingInputGivesTheAverageOfTheCurveOverEachStep)
{
    // First-order anti-aliasing: each output is the mean of tanh(k x) over the
    // segment from the previous input to this one (times the norm), which is
    // what suppresses the aliases of the naive curve. Steps from tiny to
    // large, each ramp crossing zero.
    for (const float stepPerSample : { 0.002f, 0.03f, 0.08f, 0.35f })
    {
        Saturator saturation;
        saturation.setTargets (1.0f, 1.0f, ParameterChange::glide);
        saturation.prepare (defaultRateHz);

        // The ramp starts at -1.2 and stops at or just before 1.2. A step of 0.35 gives 7 samples,
        // the last at 0.9.
        const int numSamples = 1 + (int) (2.4f / stepPerSample);
        juce::AudioBuffer<float> buffer (1, numSamples);
        for (int i = 0; i < numSamples; ++i)
            buffer.setSample (0, i, -1.2f + stepPerSample * (float) i);
        const auto input = buffer;
        saturation.process (buffer, 0, numSamples);

        const double norm = 1.0 / std::tanh (10.0);
        // Sample 0 is left out because its segment starts at the state held before the buffer, not
        // at a sample of the ramp.
        for (int i = 1; i < numSamples; ++i)
        {
            // The segment ends are scaled by k, which is 10 at drive 1, so the integration runs
            // directly in the argument of tanh.
            const double u0 = 10.0 * input.getSample (0, i - 1), u1 = 10.0 * input.getSample (0, i);
            double mean = 0;  // Simpson's rule, 64 panels
            for (int p = 0; p <= 64; ++p)
                mean += (p == 0 || p == 64 ? 1 : (p % 2 ? 4 : 2)) * std::tanh (u0 + (u1 - u0) * p / 64.0);
            // The weights 1, 4, 2, ..., 4, 1 add up to 192 = 3 * 64, so the division turns the
            // weighted sum into a mean over the segment, independent of the step size.
            mean /= 3.0 * 64.0;
            ASSERT_NEAR (buffer.getSample (0, i), mean * norm, 2.0e-6) << "step " << stepPerSample << " sample " << i;
        }
    }
}

//==============================================================================
struct CrusherCase
{
    const char* name;
    float rate;
    int bits;
    float boost, mix;
    // The last two fields are expected results, not settings: the hold length that follows from
    // rate, and the linear gain that follows from boost.
    int holdSamples;
    float boostGain;
};

class BitCrusherOutput : public testing::TestWithParam<CrusherCase> {};

// Each output sample blends the input toward the held sample, rounded to the
// bit depth and lifted by the boost.
TEST_P (BitCrusherOutput, HoldsQuantisesBoostsAndBlends)
{
    const auto& p = GetParam();
    BitCrusher crusher;
    crusher.setTargets (p.rate, (float) p.bits, p.boost, p.mix, ParameterChange::glide);
    crusher.prepare (defaultRateHz, 2);

    constexpr int numSamples = 1000;
    juce::AudioBuffer<float> buffer (2, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        buffer.setSample (0, i, 0.9f * (float) std::sin (0.013 * i));
        buffer.setSample (1, i, -0.4f * (float) std::cos (0.021 * i));  // different per channel: catches bleed
    }
    const auto input = buffer;
    renderInBlocks (buffer, [&] (auto& b, int s, int n) { crusher.process (b, s, n); });

    // The step count is 2^bits per unit of amplitude, so negative and positive halves each get
    // that many: 1 bit gives steps of 0.5, and 8 bits steps of 1/256.
    const float steps = std::pow (2.0f, (float) p.bits);
    for (int c = 0; c < 2; ++c)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            // Finds the first sample of the hold group: with a hold of 4, sample 7 repeats sample
            // 4. Holds of 1, 2 and 4 all divide the 256-sample block, so a new group begins with
            // each block.
            const float held = input.getSample (c, i - i % p.holdSamples);
            // Rounding comes before the boost, so the boosted levels are multiples of the scaled
            // step. Rounding can also raise a peak: 0.9 at 1 bit becomes 1.0.
            const float crushed = std::round (held * steps) / steps * p.boostGain;
            const float x = input.getSample (c, i);
            ASSERT_NEAR (buffer.getSample (c, i), x + (crushed - x) * p.mix, 2.0e-6) << "channel " << c << " sample " << i;
        }
    }
}

// Boost spans 12 dB: 1.0 gives 10^(12/20) = 3.981 and 0.5 gives 6 dB, 1.995. Hold length is 1 /
// rate. In the zero-mix row the crushed signal is multiplied by zero, so its boostGain has no
// effect on the expected output.
INSTANTIATE_TEST_SUITE_P (Settings, BitCrusherOutput, testing::Values (
    CrusherCase { "SixteenBitsAtFullRateOnlyQuantise", 1.0f, 16, 0.0f, 1.0f, 1, 1.0f },
    CrusherCase { "OneBitGivesHalfSteps", 1.0f, 1, 0.0f, 1.0f, 1, 1.0f },
    CrusherCase { "HalfRateHoldsEachSampleTwice", 0.5f, 8, 0.0f, 1.0f, 2, 1.0f },
    CrusherCase { "QuarterRateHoldsEachSampleFourTimes", 0.25f, 8, 0.0f, 1.0f, 4, 1.0f },
    CrusherCase { "FullBoostLiftsTheCrushedSignal12dB", 1.0f, 4, 1.0f, 1.0f, 1, 3.9810717f },
    CrusherCase { "HalfMixBlendsHalfway", 0.5f, 3, 0.5f, 0.5f, 2, 1.9952623f },
    CrusherCase { "ZeroMixIsTransparent", 0.25f, 2, 1.0f, 0.0f, 4, 1.0f }),
    test::rowName);

TEST (BitCrusher, OneBitOutputTakesOnlyFiveValues)
{
    BitCrusher crusher;
    crusher.setTargets (1.0f, 1.0f, 0.0f, 1.0f, ParameterChange::glide);
    crusher.prepare (defaultRateHz, 2);
    juce::AudioBuffer<float> buffer (2, 401);
    for (int i = 0; i <= 400; ++i)
        buffer.setSample (0, i, -1.0f + 0.005f * (float) i);
    crusher.process (buffer, 0, 401);

    for (int i = 0; i <= 400; ++i)
    {
        // Exact comparison works because multiples of 0.5 have exact float values. Small negative
        // inputs round to -0.0, which compares equal to 0.0.
        const float y = buffer.getSample (0, i);
        ASSERT_TRUE (y == -1.0f || y == -0.5f || y == 0.0f || y == 0.5f || y == 1.0f) << y;
    }
}

TEST (BitCrusher, BitDepthChangeCrossfadesOverExactly240SamplesAndTheNextWaits)
{
    BitCrusher crusher;
    crusher.setTargets (1.0f, 16.0f, 0.0f, 1.0f, ParameterChange::glide);
    crusher.prepare (defaultRateHz, 2);

    // A value that lands on a different level at each depth: 0.3125 at 4 bits, 0.30078125 at 8
    // bits and about 0.300003 at 16 bits, so the output shows which depths are being blended.
    constexpr float x = 0.3f;
    const float at16 = std::round (x * 65536.0f) / 65536.0f;
    const float at4 = std::round (x * 16.0f) / 16.0f;
    const float at8 = std::round (x * 256.0f) / 256.0f;

    auto buffer = makeConstant (x, 1024);
    crusher.setBits (4.0f, ParameterChange::glide);
    crusher.process (buffer, 0, 64);
    crusher.setBits (8.0f, ParameterChange::glide);  // arrives during the crossfade to 4 bits
    // Block 0 was already processed between the two setBits calls, so it is skipped here; running
    // it again would crush it twice and advance the crossfade too far.
    renderInBlocks (buffer, [&] (auto& b, int s, int n) { if (s > 0) crusher.process (b, s, n); }, 64);

    // The weight of the new depth is 0 at the first sample and 239/240 at the last, so the full
    // 4-bit value first appears at sample 240. At 48 kHz the fade lasts 5 ms.
    for (int i = 0; i < 240; ++i)
        ASSERT_NEAR (buffer.getSample (0, i), at16 + (at4 - at16) * (float) i / 240.0f, 1.0e-6) << i;
    // The 4-bit crossfade ends at 240; the 8-bit one starts with the first block after it (256).
    for (int i = 240; i < 256; ++i)
        ASSERT_EQ (buffer.getSample (0, i), at4) << i;
    // The waiting change gets a full-length fade of its own, 256 + 240 = 496, and starts from the
    // 4-bit value, not from the original 16-bit one.
    for (int i = 256; i < 496; ++i)
        ASSERT_NEAR (buffer.getSample (0, i), at4 + (at8 - at4) * (float) (i - 256) / 240.0f, 1.0e-6) << i;
    for (int i = 496; i < 1024; ++i)
        ASSERT_EQ (buffer.getSample (0, i), at8) << i;
}

//==============================================================================
struct PunchCase
{
    const char* name;
    float amount;
    // Bounds on the highest gain after the onset, as a factor of the steady input level.
    float minPeakGain, maxPeakGain;
};

class PunchStep : public testing::TestWithParam<PunchCase> {};

// A step from silence to a steady 0.5: the lift rises within a few
// milliseconds, decays with about 50 ms once the short-term level has caught
// up, and the steady part ends at unity.
TEST_P (PunchStep, LiftsTheOnsetThenSettlesBackToUnity)
{
    const auto& p = GetParam();
    PunchShaper punch;
    punch.setTarget (p.amount, ParameterChange::glide);
    punch.prepare (defaultRateHz);

    // 100 ms of silence, so the level tracking starts from nothing when the step arrives.
    constexpr int onset = 4800;
    auto buffer = makeConstant (0.5f, 48000);
    buffer.clear (0, onset);
    renderInBlocks (buffer, [&] (auto& b, int s, int n) { punch.process (b, s, n); });

    // The strict comparison keeps the earliest of equal maxima, so a transparent run leaves the
    // peak index at the onset.
    int peakIndex = onset;
    for (int i = onset; i < buffer.getNumSamples(); ++i)
        if (buffer.getSample (0, i) > buffer.getSample (0, peakIndex))
            peakIndex = i;
    const float peakGain = buffer.getSample (0, peakIndex) / 0.5f;

    EXPECT_GE (peakGain, p.minPeakGain);
    EXPECT_LE (peakGain, p.maxPeakGain);
    EXPECT_LE (peakGain, PunchShaper::maxGain);
    EXPECT_EQ (buffer.getSample (0, peakIndex), buffer.getSample (1, peakIndex)) << "channels are linked";
    // Single-precision one-poles stall a hair above their goal.
    EXPECT_NEAR (buffer.getSample (0, 47999) / 0.5f, 1.0f, 5.0e-4f);

    // With no lift there is no peak to place and no decay to time, so the zero row stops at the
    // gain checks.
    if (p.amount > 0.0f)
    {
        EXPECT_LT (peakIndex - onset, 5 * 48) << "peak within 5 ms";
        // The decay is timed on the lift above unity, not on the whole gain: a peak of 1.5 has
        // fallen by one time constant at 1 + 0.5 / e = 1.18.
        const float oneOverE = 1.0f + (peakGain - 1.0f) / juce::MathConstants<float>::euler;
        int fall = peakIndex;
        while (buffer.getSample (0, fall) / 0.5f > oneOverE)
            ++fall;
        // Dividing by 48 samples per millisecond gives the time, so a fall of 45 to 65 ms is
        // accepted.
        EXPECT_NEAR ((fall - peakIndex) / 48.0, 55.0, 10.0) << "fall time in ms";
    }
}

// The lift above unity scales with the amount: 0.45 to 0.58 at full amount, and about half of
// that, 0.22 to 0.29, at 0.5.
INSTANTIATE_TEST_SUITE_P (Amounts, PunchStep, testing::Values (
    PunchCase { "FullAmount", 1.0f, 1.45f, 1.58f },
    PunchCase { "HalfAmountLiftsHalfAsMuch", 0.5f, 1.22f, 1.29f },
    PunchCase { "ZeroAmountIsTransparent", 0.0f, 1.0f, 1.0f }),
    test::rowName);

//==============================================================================
TEST (TrackEffects, NonFiniteSamplesCountAsSilenceInPunchAndSaturation)
{
    PunchShaper punch;
    punch.setTarget (1.0f, ParameterChange::glide);
    punch.prepare (defaultRateHz);
    Saturator saturation;
    saturation.setTargets (0.7f, 1.0f, ParameterChange::glide);
    saturation.prepare (defaultRateHz);

    // Both lambdas hold references to the effects above, so the prepare calls in the loop act on
    // the same objects that are then run.
    const std::function<void (juce::AudioBuffer<float>&)> effects[] = {
        [&] (auto& b) { punch.process (b, 0, b.getNumSamples()); },
        [&] (auto& b) { saturation.process (b, 0, b.getNumSamples()); },
    };

    for (const auto& process : effects)
    {
        // The same effect state for both runs: each starts from a reset.
        punch.prepare (defaultRateHz);
        saturation.prepare (defaultRateHz);
        auto withSilence = makeConstant (0.25f, 8);
        withSilence.setSample (0, 2, 0.0f);
        withSilence.setSample (1, 3, 0.0f);
        withSilence.setSample (0, 5, 0.0f);
        process (withSilence);

        punch.prepare (defaultRateHz);
        saturation.prepare (defaultRateHz);
        // The bad values sit in one channel at a time, so the other channel's good sample must
        // still be handled as usual. Comparing all 8 samples also covers those after each bad
        // value, where a NaN kept in filter or averaging state would show.
        auto withNonFinite = makeConstant (0.25f, 8);
        withNonFinite.setSample (0, 2, nan);
        withNonFinite.setSample (1, 3, inf);
        withNonFinite.setSample (0, 5, -inf);
        process (withNonFinite);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 8; ++i)
                ASSERT_EQ (withNonFinite.getSample (c, i), withSilence.getSample (c, i)) << "channel " << c << " sample " << i;
    }
}

//==============================================================================
class TrackFxChainTest : public testing::Test
{
protected:
    // googletest builds a new fixture for each test, so each one starts with a freshly prepared
    // chain and settings do not carry over.
    void SetUp() override { chain.prepare (defaultRateHz, 2); }

    TrackFxChain chain;
};

// With the default settings each stage has to leave the samples bit for bit as they were; a
// tolerance would hide a stage that runs at neutral settings and rounds.
TEST_F (TrackFxChainTest, DefaultChainIsBitExactPassThrough)
{
    const auto input = makeSine (997, 0.8f, 4096, defaultRateHz);
    auto output = input;
    renderInBlocks (output, [&] (auto& b, int s, int n) { chain.process (b, s, n); });
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (output.getSample (c, i), input.getSample (c, i));
}

TEST_F (TrackFxChainTest, LevelerMakeUpRestoresWhatAMinus12dBPeakLoses)
{
    // A quiet signal (below every knee) receives exactly the make-up gain. The
    // leveler's cap is 10 dB, above the 9 dB that amount 1 ever asks for.
    struct Case { float amount; double makeupDb; };
    for (const auto& [amount, makeupDb] : { Case { 1.0f, 9.0 }, Case { 0.75f, 4.1538 }, Case { 0.5f, 0.45 } })
    {
        // The same chain serves all three amounts, so the immediate change matters: a glide from
        // the previous amount could reach into the measured second half.
        chain.getLeveler().setAmount (amount, ParameterChange::immediate);
        auto buffer = makeSine (440, 0.01f, 9600, defaultRateHz);
        renderInBlocks (buffer, [&] (auto& b, int s, int n) { chain.process (b, s, n); });
        EXPECT_NEAR (juce::Decibels::gainToDecibels (sineAmplitude (buffer, 0, 4800, 440, defaultRateHz) / 0.01),
                     makeupDb, 0.001) << "amount " << amount;
    }
}

// The gain at sample i of the first block is 1 - 0.5 * i / 256: 0.75 at sample 128 and 0.502 at
// the last one. The target itself is reached at the first sample of the next block and then holds
// exactly.
TEST_F (TrackFxChainTest, LevelChangeRampsLinearlyAcrossOneBlock)
{
    chain.setLevelGain (0.5f, ParameterChange::glide);
    auto buffer = makeConstant (1.0f, 2 * blockSamples);
    renderInBlocks (buffer, [&] (auto& b, int s, int n) { chain.process (b, s, n); });

    for (int i = 0; i < blockSamples; ++i)
        ASSERT_NEAR (buffer.getSample (1, i), 1.0f - 0.5f * (float) i / blockSamples, 1.0e-6f) << i;
    for (int i = blockSamples; i < 2 * blockSamples; ++i)
        ASSERT_EQ (buffer.getSample (1, i), 0.5f) << i;
}

struct LevelCase
{
    const char* name;
    float levelDb;
    float expectedGain;
};

class AutomatedLevel : public testing::TestWithParam<LevelCase> {};

// The automation maps its dB value through the same bound as the level setter:
// nothing above +12 dB, nothing non-finite reaches the track.
TEST_P (AutomatedLevel, StaysWithinTheStaticGainRange)
{
    const auto& p = GetParam();
    TrackFxChain chain;
    chain.prepare (defaultRateHz, 2);
    chain.setLevelGain (trackLevelDbToGain (p.levelDb), ParameterChange::immediate);

    auto buffer = makeConstant (0.25f, 64);
    chain.process (buffer, 0, 64);
    EXPECT_NEAR (buffer.getSample (0, 63), 0.25f * p.expectedGain, 1.0e-6f);
    // Clamping the stored target again must change nothing, which shows it was already in range. A
    // stored NaN would fail here too, since NaN equals nothing.
    EXPECT_EQ (chain.getLevelTargetGain(), clampTrackLevelGain (chain.getLevelTargetGain()));
}

// +12 dB is a gain of 3.981 and must pass unchanged, while +40 dB would be 100 and is cut to the
// ceiling. Positive infinity counts as too loud and takes the ceiling as well, but NaN falls to
// silence.
INSTANTIATE_TEST_SUITE_P (Lane, AutomatedLevel, testing::Values (
    LevelCase { "ZeroDbIsUnity", 0.0f, 1.0f },
    LevelCase { "Minus6dBHalvesTheLevel", -6.0f, 0.50118723f },
    LevelCase { "Plus12dBIsTheCeiling", 12.0f, 3.9810717f },
    LevelCase { "Plus40dBIsClampedTo4", 40.0f, maxTrackLevelGain },
    LevelCase { "InfinityIsClampedTo4", inf, maxTrackLevelGain },
    LevelCase { "Minus120dBIsSilence", -120.0f, 0.0f },
    LevelCase { "NaNIsSilence", nan, 0.0f }),
    test::rowName);

// The linear bound by itself: a negative gain becomes 0, so the level cannot flip polarity, and an
// ordinary value such as 0.7 comes back bit for bit.
TEST (TrackLevel, NonFiniteOrHugeLinearGainIsBounded)
{
    EXPECT_EQ (clampTrackLevelGain (nan), 0.0f);
    EXPECT_EQ (clampTrackLevelGain (inf), maxTrackLevelGain);
    EXPECT_EQ (clampTrackLevelGain (1.0e30f), maxTrackLevelGain);
    EXPECT_EQ (clampTrackLevelGain (-2.0f), 0.0f);
    EXPECT_EQ (clampTrackLevelGain (0.7f), 0.7f);
}

/** An insert that doubles the signal and counts its resets. */
struct DoublingInsert final : InsertProcessor
{
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) override
    {
        buffer.applyGain (startSample, numSamples, 2.0f);
    }
    void resetBypassRamps() override { ++resets; }
    int resets = 0;
};

TEST_F (TrackFxChainTest, InsertsRunAfterTheBuiltInEffectsAndAreResetWithTheChain)
{
    DoublingInsert insert;
    chain.setInsertProcessor (&insert);
    // Saturated first, 0.05 becomes 0.462 and the insert doubles that; the
    // other way round 0.1 would saturate to 0.762.
    chain.getSaturation().setTargets (1.0f, 1.0f, ParameterChange::immediate);
    // The level of 0.5 cancels the doubling, so the expected output is the saturated value itself.
    // Doubling before the saturator would give 0.762 * 0.5 = 0.381 instead.
    chain.setLevelGain (0.5f, ParameterChange::immediate);

    auto buffer = makeConstant (0.05f, 64);
    chain.process (buffer, 0, 64);
    EXPECT_NEAR (buffer.getSample (0, 63), 0.46211716f, 1.0e-6f);

    chain.reset();
    EXPECT_EQ (insert.resets, 1);
    // The chain is a fixture member and outlives this local insert, so the pointer is withdrawn
    // before the insert is destroyed.
    chain.setInsertProcessor (nullptr);
}

TEST_F (TrackFxChainTest, FullyLoadedChainDoesNotAllocateWhileRendering)
{
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "no allocator hooks in this build";

    chain.getTone().setTargets (6, -3, 4, 0.4f, ParameterChange::immediate);
    chain.getLeveler().setAmount (0.8f, ParameterChange::immediate);
    chain.getPunch().setTarget (0.7f, ParameterChange::immediate);
    chain.getSaturation().setTargets (0.6f, 0.8f, ParameterChange::immediate);
    chain.getBitCrusher().setTargets (0.5f, 8.0f, 0.3f, 0.5f, ParameterChange::immediate);
    // Glide, unlike the settings above, so that the level ramp also runs while allocations are
    // being counted.
    chain.setLevelGain (0.7f, ParameterChange::glide);
    auto buffer = makeSine (220, 0.7f, 48 * blockSamples, defaultRateHz);

    // The signal buffer is built before the watch starts, as its own allocation would be counted.
    // The render callback is wrapped in a std::function inside the watched span, so its capture
    // has to stay small enough for inline storage.
    test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
    renderInBlocks (buffer, [&] (auto& b, int s, int n) { chain.process (b, s, n); });
    // The watch ends before the expectations, because googletest may allocate when it reports.
    test::AudioThreadAllocations::stopWatching();

    EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0);
    EXPECT_EQ (test::AudioThreadAllocations::frees(), 0);
}

//==============================================================================
struct PanCase
{
    const char* name;
    float pan;
    float left, right;
};

class PanLaw : public testing::TestWithParam<PanCase> {};

TEST_P (PanLaw, KeepsConstantPowerWithUnityAtTheCentre)
{
    const auto& p = GetParam();
    // Start values that no row expects, so an output the function failed to write would be
    // noticed.
    float left = -1, right = -1;
    constantPowerPanGains (p.pan, left, right);
    EXPECT_NEAR (left, p.left, 1.0e-6f);
    EXPECT_NEAR (right, p.right, 1.0e-6f);
    EXPECT_NEAR (left * left + right * right, 2.0f, 1.0e-5f);
}

// The rows fit left = √2 cos(θ) and right = √2 sin(θ) with θ = (pan + 1) * 45°. At pan 0.5, θ is
// 67.5°, giving 0.541 and 1.307. The squares add up to 2 at each position, which is what puts the
// centre at unity.
INSTANTIATE_TEST_SUITE_P (Positions, PanLaw, testing::Values (
    PanCase { "CentreIsUnityOnBothSides", 0.0f, 1.0f, 1.0f },
    PanCase { "FullLeftIsPlus3dBLeftAndSilentRight", -1.0f, 1.4142135f, 0.0f },
    PanCase { "FullRightIsPlus3dBRightAndSilentLeft", 1.0f, 0.0f, 1.4142135f },
    PanCase { "HalfRight", 0.5f, 0.5411961f, 1.3065630f },
    PanCase { "BeyondTheRangeIsClamped", -7.0f, 1.4142135f, 0.0f },
    PanCase { "NaNIsTheCentre", nan, 1.0f, 1.0f }),
    test::rowName);

//==============================================================================
struct ClampCase
{
    const char* name;
    std::function<float (float)> clamp;
    float input, expected;
};

class EffectClamps : public testing::TestWithParam<ClampCase> {};

TEST_P (EffectClamps, BoundTheValueOrTakeTheDefault)
{
    EXPECT_EQ (GetParam().clamp (GetParam().input), GetParam().expected);
}

// Converts the result to float so that this clamp fits the same std::function signature as the
// others.
const auto bits = [] (float x) { return (float) clampBitCrusherBits (x); };

// What NaN turns into depends on the parameter: 16 bits, full rate, and 0 or 1 for the two unit
// clamps. The 3.0e9 row lies beyond the range of a 32-bit int, where a float-to-int conversion is
// undefined, so the bound has to apply before converting. Infinite tone gain becomes flat, not the
// 15 dB limit.
INSTANTIATE_TEST_SUITE_P (Values, EffectClamps, testing::Values (
    ClampCase { "BitsZeroIsOne", bits, 0.0f, 1.0f },
    ClampCase { "BitsTwentyIsSixteen", bits, 20.0f, 16.0f },
    ClampCase { "BitsHalfRoundsAwayFromZero", bits, 7.5f, 8.0f },
    ClampCase { "BitsNaNIsSixteen", bits, nan, 16.0f },
    ClampCase { "BitsHugeIsSixteen", bits, 3.0e9f, 16.0f },
    ClampCase { "RateZeroIsTheMinimum", clampBitCrusherRate, 0.0f, 0.01f },
    ClampCase { "RateNaNIsOne", clampBitCrusherRate, nan, 1.0f },
    ClampCase { "UnitOrZeroNaNIsZero", clampUnitOrZero, nan, 0.0f },
    ClampCase { "UnitOrOneNaNIsOne", clampUnitOrOne, nan, 1.0f },
    ClampCase { "UnitOrOneAboveIsOne", clampUnitOrOne, 2.0f, 1.0f },
    ClampCase { "ToneInfinityIsZero", clampToneDb, inf, 0.0f },
    ClampCase { "ToneBelowIsMinus15", clampToneDb, -40.0f, -15.0f }),
    test::rowName);

//==============================================================================
TEST (DelayCompensationLine, CrossfadesToANewDelayOverOneBlockThenIsExactlyThatLate)
{
    DelayCompensationLine line;
    line.prepare (2, 48000, 512);

    // Each sample holds its own index, so the output names the tap it came from.
    constexpr int numSamples = 4096;
    juce::AudioBuffer<float> buffer (2, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        buffer.setSample (0, i, (float) i);
        buffer.setSample (1, i, (float) -i);
    }
    const auto input = buffer;

    // No delay has been requested yet, so this block must come out unchanged. It also fills the
    // history: the first delayed tap, at sample 512, reads sample 32.
    line.process (buffer, 0, 512);
    line.setRequestedDelay (480);
    // Blocks shorter than the prepared 512: the crossfade ends inside one.
    for (int start = 512; start < numSamples; start += 200)
        line.process (buffer, start, juce::jmin (200, numSamples - start));

    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (buffer.getSample (0, i), input.getSample (0, i));
    // The fade runs for the prepared 512 samples although the blocks have 200, so it ends 112
    // samples into the third block, at sample 1023.
    for (int k = 0; k < 512; ++k)
    {
        const int i = 512 + k;
        // Counting from k + 1 brings the new tap to full weight on the last sample of the fade. At
        // k = 255 the weight is 0.5, and sample 767 should read 767 - 240 = 527.
        const float toNew = (float) (k + 1) / 512.0f;
        const float expected = (float) i + ((float) (i - 480) - (float) i) * toNew;
        ASSERT_NEAR (buffer.getSample (0, i), expected, 1.0e-3f) << i;
    }
    // Whole numbers of this size are exact in float, so a single tap at full weight must match
    // exactly. The negated right channel would expose swapped or shared channel histories.
    for (int i = 1024; i < numSamples; ++i)
    {
        ASSERT_EQ (buffer.getSample (0, i), (float) (i - 480)) << i;
        ASSERT_EQ (buffer.getSample (1, i), (float) -(i - 480)) << i;
    }
}

} // namespace
} // namespace quorvalen
