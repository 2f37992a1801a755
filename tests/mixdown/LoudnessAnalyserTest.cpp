// Loudness and true peak against tones whose readings are known in closed
// form: levels of the BS.1770 reference tones, the K-weighting curve taken
// from its published 48 kHz coefficients, the gates, and an inter-sample peak.
#include "mixdown/LoudnessAnalyser.h"
#include "support/ParamNames.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr double pi = juce::MathConstants<double>::pi;

enum class Layout
{
    stereo,    // the same tone in both channels
    leftOnly,  // tone on the left, digital silence on the right
    mono       // one channel handed over, counted as both
};

struct Segment
{
    double levelDbfs;  // peak level of the sine; -inf gives digital silence
    double seconds;
};

/** Feeds phase-continuous sine segments the way the render pass does: in
    blocks of 4096 frames. Returns the largest absolute sample fed. */
double feedTone (LoudnessAnalyser& analyser, double rateHz, double freqHz, const std::vector<Segment>& segments,
                 Layout layout = Layout::stereo, double phaseRadians = 0.0)
{
    constexpr int blockFrames = 4096;
    std::vector<float> left (blockFrames), silence (blockFrames, 0.0f);
    double samplePeak = 0.0;
    int64_t n = 0;

    for (const auto& segment : segments)
    {
        const double amplitude = std::pow (10.0, segment.levelDbfs / 20.0);
        auto remaining = (int64_t) std::llround (segment.seconds * rateHz);

        while (remaining > 0)
        {
            const int frames = (int) std::min<int64_t> (remaining, blockFrames);
            for (int i = 0; i < frames; ++i, ++n)
            {
                left[(size_t) i] = (float) (amplitude * std::sin (2.0 * pi * freqHz * (double) n / rateHz + phaseRadians));
                samplePeak = std::max (samplePeak, (double) std::abs (left[(size_t) i]));
            }

            const float* channels[] = { left.data(), layout == Layout::leftOnly ? silence.data() : left.data() };
            analyser.process (channels, layout == Layout::mono ? 1 : 2, frames);
            remaining -= frames;
        }
    }

    return samplePeak;
}

LoudnessMeasurement measureTone (double rateHz, double freqHz, const std::vector<Segment>& segments,
                                 Layout layout = Layout::stereo)
{
    LoudnessAnalyser analyser (rateHz);
    feedTone (analyser, rateHz, freqHz, segments, layout);
    return analyser.finish();
}

void expectSameMeasurement (const LoudnessMeasurement& a, const LoudnessMeasurement& b)
{
    EXPECT_EQ (a.integratedLufs, b.integratedLufs);
    EXPECT_EQ (a.truePeakDbtp, b.truePeakDbtp);
    EXPECT_EQ (a.silent, b.silent);
    EXPECT_EQ (a.unmeasurable, b.unmeasurable);
    EXPECT_EQ (a.gatedBlockCount, b.gatedBlockCount);
}

//==============================================================================
struct ToneCase
{
    const char* name;
    double rateHz, freqHz;
    std::vector<Segment> segments;
    Layout layout;
    double expectedLufs, toleranceLu;
};

class LoudnessOfTones : public testing::TestWithParam<ToneCase> {};

TEST_P (LoudnessOfTones, MatchesTheReferenceLevel)
{
    const auto& c = GetParam();
    const auto m = measureTone (c.rateHz, c.freqHz, c.segments, c.layout);

    EXPECT_NEAR (m.integratedLufs, c.expectedLufs, c.toleranceLu);
    EXPECT_FALSE (m.silent);
    EXPECT_FALSE (m.unmeasurable);
}

// The gating cases are the standard's level-step programmes at half length.
// Shorter ones would miss by more than the tolerance for a real reason: the
// blocks straddling each level step, and the three hops before the first
// block, weigh more the shorter the programme.
INSTANTIATE_TEST_SUITE_P (
    ReferenceTones, LoudnessOfTones,
    testing::Values (
        ToneCase { "FullScale997Stereo", 48000, 997, { { 0, 3 } }, Layout::stereo, 0.0, 0.001 },
        ToneCase { "FullScale997OneChannel", 48000, 997, { { 0, 3 } }, Layout::leftOnly, -3.0103, 0.005 },
        ToneCase { "FullScale997MonoCountsTwice", 48000, 997, { { 0, 3 } }, Layout::mono, 0.0, 0.001 },
        ToneCase { "Minus23At1kHz", 48000, 1000, { { -23, 5 } }, Layout::stereo, -23.0, 0.1 },
        ToneCase { "Minus33At1kHz", 48000, 1000, { { -33, 5 } }, Layout::stereo, -33.0, 0.1 },
        ToneCase { "Minus23At44k1", 44100, 1000, { { -23, 5 } }, Layout::stereo, -23.0, 0.1 },
        ToneCase { "RelativeGateDropsQuietEnds", 48000, 1000, { { -36, 5 }, { -23, 30 }, { -36, 5 } }, Layout::stereo, -23.0, 0.1 },
        ToneCase { "BothGatesDropQuietEnds", 48000, 1000, { { -72, 5 }, { -36, 5 }, { -23, 30 }, { -36, 5 }, { -72, 5 } }, Layout::stereo, -23.0, 0.1 },
        ToneCase { "PassagesWithinTheGateAverage", 48000, 1000, { { -26, 10 }, { -20, 10.05 }, { -26, 10 } }, Layout::stereo, -23.0, 0.1 }),
    test::rowName);

//==============================================================================
// Independent of the analyser's own constants: the expected reading comes from
// the published 48 kHz coefficients, so a wrong shelf or high-pass shows here
// even where a 997 Hz tone cannot see it.
double publishedKWeightingPowerGain (double freqHz, double rateHz)
{
    using C = std::complex<double>;
    const C zInv = std::polar (1.0, -2.0 * pi * freqHz / rateHz);
    auto response = [&] (double b0, double b1, double b2, double a1, double a2)
    { return (b0 + b1 * zInv + b2 * zInv * zInv) / (1.0 + a1 * zInv + a2 * zInv * zInv); };

    const C h = response (1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585)
              * response (1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621);
    return std::norm (h);
}

class KWeighting : public testing::TestWithParam<double> {};

TEST_P (KWeighting, FollowsThePublishedCurve)
{
    const double freqHz = GetParam(), amplitudeDbfs = -6.0;
    const double amplitude = std::pow (10.0, amplitudeDbfs / 20.0);
    const double expected = 10.0 * std::log10 (2.0 * 0.5 * amplitude * amplitude * publishedKWeightingPowerGain (freqHz, 48000)) - 0.691;

    EXPECT_NEAR (measureTone (48000, freqHz, { { amplitudeDbfs, 2 } }).integratedLufs, expected, 0.02);
}

INSTANTIATE_TEST_SUITE_P (AcrossTheBand, KWeighting, testing::Values (25.0, 100.0, 997.0, 4000.0, 15000.0),
                          [] (const testing::TestParamInfo<double>& info) { return "At" + std::to_string ((int) info.param) + "Hz"; });

//==============================================================================
TEST (LoudnessAnalyser, ReportsSilenceWhenNothingWasFed)
{
    LoudnessAnalyser analyser (48000);
    const float* channels[] = { nullptr, nullptr };
    analyser.process (channels, 2, 0);
    analyser.process (channels, 0, 512);

    for (const auto& m : { analyser.finish(), analyser.loudnessWithGain (12.0) })
    {
        EXPECT_TRUE (m.silent);
        EXPECT_EQ (m.integratedLufs, -INFINITY);
        EXPECT_EQ (m.truePeakDbtp, -INFINITY);
        EXPECT_EQ (m.gatedBlockCount, 0);
    }
}

TEST (LoudnessAnalyser, DigitalSilenceIsUnmeasurableButNotSilent)
{
    const auto m = measureTone (48000, 997, { { -INFINITY, 10 } });
    EXPECT_FALSE (m.silent);
    EXPECT_TRUE (m.unmeasurable);
    EXPECT_EQ (m.integratedLufs, -INFINITY);
    EXPECT_EQ (m.truePeakDbtp, -INFINITY);
    EXPECT_EQ (m.gatedBlockCount, 0);
}

TEST (LoudnessAnalyser, MaterialBelowTheAbsoluteGateReportsItsUngatedLevel)
{
    const auto m = measureTone (48000, 997, { { -80, 2 } });
    EXPECT_TRUE (m.unmeasurable);
    EXPECT_EQ (m.gatedBlockCount, 0);
    EXPECT_NEAR (m.integratedLufs, -80.0, 0.05);
}

TEST (LoudnessAnalyser, CountsOneBlockPerHopAfterTheFirstFour)
{
    // 30 hops of 100 ms: the first block closes with hop 4, then one per hop.
    EXPECT_EQ (measureTone (48000, 997, { { 0, 3 } }).gatedBlockCount, 27);
    EXPECT_EQ (measureTone (44100, 997, { { 0, 3 } }).gatedBlockCount, 27);
}

TEST (LoudnessAnalyser, MeasuresMaterialShorterThanOneBlock)
{
    const auto m = measureTone (48000, 1000, { { -23, 0.3 } });
    EXPECT_EQ (m.gatedBlockCount, 1);
    EXPECT_NEAR (m.integratedLufs, -23.0, 0.1);
}

TEST (LoudnessAnalyser, FinishIsCachedAndLaterInputIgnored)
{
    LoudnessAnalyser analyser (48000);
    feedTone (analyser, 48000, 997, { { -20, 1 } });
    const auto first = analyser.finish();

    feedTone (analyser, 48000, 997, { { 0, 1 } });
    expectSameMeasurement (analyser.finish(), first);
}

TEST (LoudnessAnalyser, GivesTheSameReadingWhateverTheBlockSizes)
{
    // Different noise per channel, with a near-Nyquist tone on the right whose
    // crests fall between samples: a filter state or sample history carried
    // wrongly across a block, hop or internal chunk boundary moves the
    // loudness or the peak. 2.35 s leaves a part-filled hop at the end.
    constexpr double rateHz = 48000;
    const int length = (int) (2.35 * rateHz);
    std::vector<float> left ((size_t) length), right ((size_t) length);
    juce::Random noise (3);
    for (int i = 0; i < length; ++i)
    {
        left[(size_t) i] = 0.4f * (noise.nextFloat() - 0.5f);
        right[(size_t) i] = (float) (0.7 * std::sin (2.0 * pi * 11000.0 * i / rateHz + 0.8)) + 0.1f * (noise.nextFloat() - 0.5f);
    }

    auto measureInBlocks = [&] (std::vector<int> blockSizes)
    {
        LoudnessAnalyser analyser (rateHz);
        for (int at = 0, b = 0; at < length; ++b)
        {
            const int frames = std::min (blockSizes[(size_t) b % blockSizes.size()], length - at);
            const float* channels[] = { left.data() + at, right.data() + at };
            analyser.process (channels, 2, frames);
            at += frames;
        }
        return analyser.finish();
    };

    const auto whole = measureInBlocks ({ length });
    ASSERT_GT (whole.gatedBlockCount, 0);

    for (const auto& blockSizes : std::vector<std::vector<int>> { { 1 }, { 4096 }, { 511, 513, 7 }, { 4799, 4801 } })
    {
        SCOPED_TRACE (testing::PrintToString (blockSizes));
        expectSameMeasurement (measureInBlocks (blockSizes), whole);
    }
}

//==============================================================================
TEST (LoudnessAnalyser, GainPredictionShiftsLevelsAndReGates)
{
    LoudnessAnalyser analyser (48000);
    feedTone (analyser, 48000, 1000, { { -75, 2 }, { -23, 2 } });
    const auto measured = analyser.finish();

    expectSameMeasurement (analyser.loudnessWithGain (0.0), measured);

    const auto louder = analyser.loudnessWithGain (6.0);
    EXPECT_DOUBLE_EQ (louder.truePeakDbtp, measured.truePeakDbtp + 6.0);
    EXPECT_NEAR (louder.integratedLufs, measured.integratedLufs + 6.0, 1e-9);
    EXPECT_EQ (louder.gatedBlockCount, measured.gatedBlockCount);

    // +60 dB lifts the -75 dBFS half over the absolute gate but it stays
    // below the relative one, so the reading still moves by exactly 60 LU.
    const auto muchLouder = analyser.loudnessWithGain (60.0);
    EXPECT_NEAR (muchLouder.integratedLufs, measured.integratedLufs + 60.0, 1e-9);

    // -50 dB puts the -23 dBFS half just under -70 LUFS: nothing passes.
    const auto quieter = analyser.loudnessWithGain (-50.0);
    EXPECT_TRUE (quieter.unmeasurable);
    EXPECT_EQ (quieter.gatedBlockCount, 0);
}

TEST (LoudnessAnalyser, GainPredictionCanLiftQuietMaterialOverTheAbsoluteGate)
{
    LoudnessAnalyser analyser (48000);
    feedTone (analyser, 48000, 1000, { { -75, 2 } });
    ASSERT_TRUE (analyser.finish().unmeasurable);

    const auto lifted = analyser.loudnessWithGain (10.0);
    EXPECT_FALSE (lifted.unmeasurable);
    EXPECT_GT (lifted.gatedBlockCount, 0);
    EXPECT_NEAR (lifted.integratedLufs, -65.0, 0.1);
}

//==============================================================================
struct PeakCase
{
    const char* name;
    double freqHz, phaseDegrees, expectedOverSamplePeakDb, toleranceDb;
};

class TruePeak : public testing::TestWithParam<PeakCase> {};

TEST_P (TruePeak, ReadsBetweenTheSamples)
{
    const auto& c = GetParam();
    LoudnessAnalyser analyser (48000);
    const double samplePeak = feedTone (analyser, 48000, c.freqHz, { { -6, 1 } }, Layout::stereo, c.phaseDegrees * pi / 180.0);
    const auto m = analyser.finish();

    EXPECT_NEAR (m.truePeakDbtp - 20.0 * std::log10 (samplePeak), c.expectedOverSamplePeakDb, c.toleranceDb);
}

INSTANTIATE_TEST_SUITE_P (
    Sines, TruePeak,
    testing::Values (
        // fs/4 at 45 degrees: every sample sits at 1/sqrt(2) of the crest, which
        // falls exactly half-way between samples. The 16-tap interpolator
        // overshoots by about 0.1 dB this close to Nyquist.
        PeakCase { "QuarterRateHalfwayBetweenSamples", 12000, 45, 3.0103, 0.2 },
        // fs/4 at 0 degrees: the samples hit the crests, nothing lies between.
        PeakCase { "QuarterRateOnTheCrests", 12000, 0, 0.0, 0.1 },
        PeakCase { "At997HzFromZeroPhase", 997, 0, 0.0, 0.05 }),
    test::rowName);

//==============================================================================
TEST (LoudnessAnalyser, RefusesRatesOtherThan44k1And48k)
{
    try
    {
        LoudnessAnalyser analyser (96000);
        FAIL() << "constructed at 96 kHz";
    }
    catch (const juce::String& message)
    {
        EXPECT_EQ (message, "LoudnessAnalyser: only 44.1 / 48 kHz supported (got 96000.0).");
    }

    EXPECT_NO_THROW (LoudnessAnalyser (44100.4));
    EXPECT_THROW (LoudnessAnalyser (47999.0), juce::String);
}

} // namespace
} // namespace quorvalen
