#include "stems/SpectralGate.h"
#include "stems/StemCleanup.h"

#include "support/BufferSignals.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 44100.0;
constexpr double twoPi = 2 * juce::MathConstants<double>::pi;

/** A tone of `amplitude` per segment, one segment after another. */
struct Segment
{
    double seconds;
    double amplitude;
};

juce::AudioBuffer<float> toneSegments (std::initializer_list<Segment> segments, double frequencyHz = 1000, int channels = 2)
{
    int total = 0;
    for (const auto& s : segments)
        total += (int) (s.seconds * rateHz);
    juce::AudioBuffer<float> buffer (channels, total);
    int at = 0;
    for (const auto& s : segments)
        for (int i = 0; i < (int) (s.seconds * rateHz); ++i, ++at)
            for (int c = 0; c < channels; ++c)
                buffer.setSample (c, at, (float) (s.amplitude * std::sin (twoPi * frequencyHz * at / rateHz + c)));
    return buffer;
}

double rmsOf (const juce::AudioBuffer<float>& buffer, double fromSeconds, double toSeconds, int channel = 0)
{
    return buffer.getRMSLevel (channel, (int) (fromSeconds * rateHz), (int) ((toSeconds - fromSeconds) * rateHz));
}

double gainDb (double after, double before)
{
    return 20 * std::log10 (after / before);
}

using test::noise;
using test::sameSamples;

using Chain = std::function<void (juce::AudioBuffer<float>&, double, const StemCleanupSettings&)>;

struct ChainCase
{
    const char* name;
    Chain chain;
};

using WholeChain = void (*) (juce::AudioBuffer<float>&, double, const StemCleanupSettings&);
using StoppableChain = bool (*) (juce::AudioBuffer<float>&, double, const StemCleanupSettings&, const CleanupStopCheck&);

const ChainCase chains[] = { { "drums", static_cast<WholeChain> (cleanupDrumStem) },
                             { "bass", static_cast<WholeChain> (cleanupBassStem) },
                             { "other", static_cast<WholeChain> (cleanupOtherStem) } };

TEST (StemCleanup, AStopEndsAChainBeforeItsNextStep)
{
    const std::pair<WholeChain, StoppableChain> pairs[] = {
        { cleanupDrumStem, cleanupDrumStem }, { cleanupBassStem, cleanupBassStem }, { cleanupOtherStem, cleanupOtherStem }
    };
    const StemCleanupSettings settings { true, CleanupStrength::strong, false };
    for (const auto& [whole, stoppable] : pairs)
    {
        const auto original = noise (2, 44100, 0.3f, 5);
        auto stopped = original;
        int checks = 0;
        EXPECT_FALSE (stoppable (stopped, rateHz, settings, [&checks] { return ++checks >= 1; }));
        EXPECT_EQ (checks, 1);
        EXPECT_TRUE (sameSamples (stopped, original)) << "a step ran after the stop";

        auto unstopped = original, reference = original;
        checks = 0;
        EXPECT_TRUE (stoppable (unstopped, rateHz, settings, [&checks] { ++checks; return false; }));
        EXPECT_GE (checks, 4) << "not asked before each step";
        whole (reference, rateHz, settings);
        EXPECT_TRUE (sameSamples (unstopped, reference));
    }
}

TEST (StemCleanup, StrengthWordsAndTableRowsFollowTheStrengthAndTheCleanModel)
{
    struct WordCase { const char* text; CleanupStrength strength; };
    for (const auto& w : { WordCase { "  STRONG ", CleanupStrength::strong }, WordCase { "Light", CleanupStrength::light },
                           WordCase { "medium", CleanupStrength::medium }, WordCase { "", CleanupStrength::medium },
                           WordCase { "harsh", CleanupStrength::medium } })
        EXPECT_EQ (parseCleanupStrength (w.text), w.strength) << w.text;
    EXPECT_STREQ (cleanupStrengthName (CleanupStrength::light), "light");
    EXPECT_STREQ (cleanupStrengthName ((CleanupStrength) 7), "medium");

    const auto drums = drumCleanupParams (CleanupStrength::medium, true);
    EXPECT_DOUBLE_EQ (drums.ratio, 1.4);
    EXPECT_DOUBLE_EQ (drums.rangeDb, 4.5);
    EXPECT_DOUBLE_EQ (drums.transientDb, 1.4);
    EXPECT_DOUBLE_EQ (drumCleanupParams ((CleanupStrength) 9, false).ratio, 1.8);
    const auto bass = bassCleanupParams (CleanupStrength::strong, true);
    EXPECT_DOUBLE_EQ (bass.ratio, 1.275);
    EXPECT_DOUBLE_EQ (bass.exciterMix, 0.11);
    const auto other = otherCleanupParams (CleanupStrength::light, true);
    EXPECT_DOUBLE_EQ (other.floorDb, 1.5);
    EXPECT_DOUBLE_EQ (other.width, 0.05);
}

TEST (StemCleanup, SharedToolsGiveTheirSpecifiedNumbers)
{
    juce::AudioBuffer<float> clip (1, 4);
    for (const auto [i, x] : { std::pair { 0, 1.0f }, { 1, -2.0f }, { 2, 0.9f }, { 3, 1.0e6f } })
        clip.setSample (0, i, x);
    softClipStem (clip);
    EXPECT_NEAR (clip.getSample (0, 0), 0.97613f, 1e-5f);
    EXPECT_NEAR (clip.getSample (0, 1), -0.99990f, 1e-5f);
    EXPECT_EQ (clip.getSample (0, 2), 0.9f);
    EXPECT_LE (clip.getSample (0, 3), 0.9999f);

    struct ExpanderCase { double overDb, slope, kneeDb, rangeDb, gainDb; };
    for (const auto& e : { ExpanderCase { 3, 0.8, 6, 9, 0 }, ExpanderCase { -3, 0.8, 6, 9, -2.4 },
                           ExpanderCase { -40, 0.8, 6, 9, -9 }, ExpanderCase { 0, 0.8, 6, 9, -0.6 },
                           ExpanderCase { -1, 1.0, 6, 0.5, -0.5 } })
        EXPECT_NEAR (expanderGainDb (e.overDb, e.slope, e.kneeDb, e.rangeDb), e.gainDb, 1e-9) << e.overDb;

    struct PercentileCase { std::vector<double> values; double p, expected; };
    for (const auto& c : { PercentileCase { {}, 0.5, 0 }, PercentileCase { { 3, 1, 2 }, 0.5, 2 },
                           PercentileCase { { 4, 1, 3, 2 }, 0.5, 3 },  // index 1.5 rounds to even 2
                           PercentileCase { { 5, 1, 4, 2, 3, 6 }, 0.5, 3 },  // index 2.5 rounds to even 2
                           PercentileCase { { 1, 2 }, 7, 2 }, PercentileCase { { 1, 2 }, -1, 1 } })
    {
        auto floats = std::vector<float> (c.values.begin(), c.values.end());
        EXPECT_EQ (percentileOfDoubles (std::vector<double> (c.values), c.p), c.expected);
        EXPECT_EQ (percentileOfFloats (floats, c.p), c.expected);
    }

    const auto highPass = makeHighPassBiquad (rateHz, 1.0e6);  // held at 0.49 × rate
    const auto lowPass = makeLowPassBiquad (0, 1);              // rate 44100, cutoff held at 10 Hz
    EXPECT_DOUBLE_EQ (highPass.a1, makeHighPassBiquad (rateHz, 0.49 * rateHz).a1);
    EXPECT_DOUBLE_EQ (lowPass.b0, makeLowPassBiquad (rateHz, 10).b0);
}

class CleanupChain : public testing::TestWithParam<ChainCase>
{
};

TEST_P (CleanupChain, RefusedInputIsLeftExactlyAsItWas)
{
    auto stem = noise (2, 4096, 0.5f, 3);
    stem.setSample (1, 7, std::numeric_limits<float>::quiet_NaN());
    const auto before = stem;
    GetParam().chain (stem, rateHz, { false, CleanupStrength::strong, false });
    GetParam().chain (stem, 0, { true, CleanupStrength::strong, false });
    GetParam().chain (stem, std::numeric_limits<double>::infinity(), { true, CleanupStrength::strong, false });
    EXPECT_TRUE (sameSamples (stem, before));
    juce::AudioBuffer<float> empty (2, 0);
    GetParam().chain (empty, rateHz, { true, CleanupStrength::strong, false });
    EXPECT_EQ (empty.getNumSamples(), 0);
}

TEST_P (CleanupChain, NonFiniteSamplesBecomeZeroAndSilenceStaysSilent)
{
    auto stem = noise (2, 44100, 0.5f, 5);
    stem.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
    stem.setSample (1, 2000, -std::numeric_limits<float>::infinity());
    GetParam().chain (stem, rateHz, { true, CleanupStrength::medium, false });
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < stem.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (stem.getSample (c, i))) << c << " " << i;
    EXPECT_LE (stem.getMagnitude (0, stem.getNumSamples()), 0.9999f);

    juce::AudioBuffer<float> silence (2, 44100);
    silence.clear();
    GetParam().chain (silence, rateHz, { true, CleanupStrength::strong, false });
    EXPECT_EQ (silence.getMagnitude (0, silence.getNumSamples()), 0.0f);
}

INSTANTIATE_TEST_SUITE_P (Chains, CleanupChain, testing::ValuesIn (chains), test::rowName);

/** A 1 kHz tone whose 10 ms window peaks sit loud for most of the stem, with
    a quiet bed (-60 dB) in the middle, and a share of windows at a middle
    level that decides the spread between the 20th and 95th percentiles. */
struct DrumGateCase
{
    const char* name;
    double middleDb;      // level of the middle-level windows
    double expectedBedDb; // what the gate does to the bed
};

class DrumGate : public testing::TestWithParam<DrumGateCase>
{
};

TEST_P (DrumGate, RangeFollowsTheSpreadOfTheWindowPeaks)
{
    const double middle = 0.5 * std::pow (10.0, GetParam().middleDb / 20);
    // 15 % bed, 10 % middle, 75 % loud: the 20th percentile lands on the middle level.
    auto stem = toneSegments ({ { 1.5, 0.5 }, { 0.5, middle }, { 1.5, 0.0005 }, { 0.5, middle }, { 6.0, 0.5 } });
    const auto before = stem;
    cleanupDrumStem (stem, rateHz, { true, CleanupStrength::medium, false });  // range 9 dB
    // The transient shaper lifts a steady tone alike at any level: the bed is
    // judged against the loud tone.
    const double loudDb = gainDb (rmsOf (stem, 6.0, 9.0), rmsOf (before, 6.0, 9.0));
    EXPECT_NEAR (loudDb, 0.0, 1.0);
    EXPECT_NEAR (gainDb (rmsOf (stem, 2.6, 3.4), rmsOf (before, 2.6, 3.4)) - loudDb, GetParam().expectedBedDb, 0.3);
}

INSTANTIATE_TEST_SUITE_P (Spreads, DrumGate,
                          testing::Values (DrumGateCase { "WideSpreadFullRange", -40, -9 },
                                           DrumGateCase { "NarrowSpreadHalfRange", -9, -4.5 },
                                           DrumGateCase { "NoSpreadNoGate", -3, 0 }),
                          test::rowName);

TEST (BassCleanup, AQuietPassageLosesTheFullRangeOnceTheSlowEnvelopeHasFallen)
{
    // 40 Hz: the exciter's 120 Hz high-pass leaves little of it to add.
    // The envelope follows the low band's power with a 550 ms release: the
    // bed is long enough for it to fall to the bed's own level.
    auto stem = toneSegments ({ { 2.0, 0.5 }, { 12.0, 0.0005 }, { 2.0, 0.5 } }, 40);
    const auto before = stem;
    cleanupBassStem (stem, rateHz, { true, CleanupStrength::strong, false });  // range 9 dB
    const double loudDb = gainDb (rmsOf (stem, 14.5, 15.5), rmsOf (before, 14.5, 15.5));
    EXPECT_NEAR (loudDb, 0, 1.5);
    EXPECT_NEAR (gainDb (rmsOf (stem, 12.0, 13.5), rmsOf (before, 12.0, 13.5)) - loudDb, -9, 0.6);
}

TEST (OtherCleanup, WidensStereoButNotMonoAndLeavesAnAlmostSilentStemSanitisedOnly)
{
    auto stereo = toneSegments ({ { 1.0, 0.3 } }, 500, 2);
    auto mono = toneSegments ({ { 1.0, 0.3 } }, 500, 1);
    const auto stereoBefore = stereo;
    const auto monoBefore = mono;
    const StemCleanupSettings strong { true, CleanupStrength::strong, false };  // width 0.3
    cleanupOtherStem (stereo, rateHz, strong);
    cleanupOtherStem (mono, rateHz, strong);
    const auto side = [] (const juce::AudioBuffer<float>& b)
    {
        double sum = 0;
        for (int i = 22050; i < 33075; ++i)
            sum += std::pow ((b.getSample (0, i) - b.getSample (1, i)) / 2, 2);
        return std::sqrt (sum / 11025);
    };
    EXPECT_NEAR (side (stereo) / side (stereoBefore), 1.3, 0.02);
    EXPECT_NEAR (rmsOf (mono, 0.5, 0.75) / rmsOf (monoBefore, 0.5, 0.75), 1.0, 0.02);

    juce::AudioBuffer<float> quiet (2, 4096);
    quiet.clear();
    quiet.setSample (0, 10, 1.0e-6f);
    quiet.setSample (1, 11, std::numeric_limits<float>::quiet_NaN());
    cleanupOtherStem (quiet, rateHz, strong);
    EXPECT_EQ (quiet.getSample (0, 10), 1.0e-6f);  // not high-passed
    EXPECT_EQ (quiet.getSample (1, 11), 0.0f);
}

/** The gate's numbers on a steady noise floor with a louder tone through it. */
TEST (SpectralGate, ShortSilentOrUnchangedStemsAreLeftAlone)
{
    const OtherCleanupParams medium = otherCleanupParams (CleanupStrength::medium, false);
    struct ShortCase { int samples; double rate; bool rewritten; };
    for (const auto& c : { ShortCase { 2047, 44100, false }, ShortCase { 4095, 96000, false } })
    {
        auto stem = noise (2, c.samples, 0.1f, 9);
        const auto before = stem;
        EXPECT_EQ (spectralGateOther (stem, c.rate, medium), c.rewritten) << c.samples;
        EXPECT_TRUE (sameSamples (stem, before));
    }
    juce::AudioBuffer<float> silence (2, 8192);
    silence.clear();
    EXPECT_FALSE (spectralGateOther (silence, rateHz, medium));

    // A steady tone in every frame: every cell at its floor's level is at
    // least three times the threshold only when the threshold is low; a
    // factor far below 1/3 opens every cell, so nothing changes.
    auto tone = toneSegments ({ { 1.0, 0.5 } }, 1000);
    const auto toneBefore = tone;
    auto open = medium;
    open.thresholdFactor = 0.01;
    EXPECT_FALSE (spectralGateOther (tone, rateHz, open));
    EXPECT_TRUE (sameSamples (tone, toneBefore));
}

TEST (SpectralGate, AttenuatesTheFloorKeepsTheToneAndKeepsTheLength)
{
    // Noise throughout; a tone 40 dB above the noise's per-bin level in the
    // second half. The floor is learnt from the noise; the noise alone is
    // pulled towards -floorDb, the tone passes.
    auto stem = noise (2, 4 * 44100, 0.01f, 21);
    const int half = stem.getNumSamples() / 2;
    for (int c = 0; c < 2; ++c)
        for (int i = half; i < stem.getNumSamples(); ++i)
            stem.getWritePointer (c)[i] += (float) (0.5 * std::sin (twoPi * 2000 * i / rateHz));
    const auto before = stem;
    auto params = otherCleanupParams (CleanupStrength::strong, false);  // floor 6 dB
    ASSERT_TRUE (spectralGateOther (stem, rateHz, params));
    ASSERT_EQ (stem.getNumSamples(), before.getNumSamples());
    const double noiseDb = gainDb (rmsOf (stem, 0.5, 1.5), rmsOf (before, 0.5, 1.5));
    EXPECT_LT (noiseDb, -1.5);
    EXPECT_GT (noiseDb, -6.1);  // never below the floor gain
    EXPECT_NEAR (gainDb (rmsOf (stem, 2.5, 3.5), rmsOf (before, 2.5, 3.5)), 0.0, 0.2);
}

TEST (SpectralGate, WhatRisesAboveTheFloorComesBackSampleForSampleIncludingTheEdges)
{
    // Gains of 1 everywhere leave the stem untouched (no reduction), so the
    // rebuild is judged on a tone that opens every cell it occupies, over a
    // noise the gate pulls down by up to 40 dB.
    // The tone fades in and out over 200 ms: a cut would splatter over every
    // bin, and the gate would rightly pull that down with the noise; the
    // gains open over a few frames, which a slow fade keeps out of view.
    const int n = 3 * 44100;
    juce::AudioBuffer<float> toneOnly (2, n);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < n; ++i)
        {
            const double fade = std::min (1.0, std::min (i, n - 1 - i) / 8820.0);
            toneOnly.setSample (c, i, (float) (0.5 * fade * fade * std::sin (twoPi * 3000 * i / rateHz + c)));
        }
    auto stem = noise (2, n, 0.01f, 23);
    for (int c = 0; c < 2; ++c)
        stem.addFrom (c, 0, toneOnly, c, 0, n);
    auto params = otherCleanupParams (CleanupStrength::strong, false);
    params.floorDb = 40;  // the noise goes; the tone must come back sample for sample
    ASSERT_TRUE (spectralGateOther (stem, rateHz, params));
    // The first and last samples too: the stem is padded, so they are
    // rebuilt under a full overlap of frames.
    float worst = 0;
    int worstAt = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < stem.getNumSamples(); ++i)
            if (std::abs (stem.getSample (c, i) - toneOnly.getSample (c, i)) > worst)
            {
                worst = std::abs (stem.getSample (c, i) - toneOnly.getSample (c, i));
                worstAt = i;
            }
    EXPECT_LT (worst, 0.05f) << worstAt;
}
} // namespace
} // namespace quorvalen
