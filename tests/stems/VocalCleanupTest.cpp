/*
 * Checks the vocal clean-up steps one at a time and then chained by postProcessVocals: de-bleed
 * against a residual, dereverb, level restoring and the gate. Synthetic tones and seeded noise go
 * in, the steps change the buffer in place, and the result is compared with a copy taken
 * beforehand. Expected gains are worked out by hand for each strength. The chain's tests look at
 * what surrounds the audio: progress reports, log lines and cancellation. Refused input has to
 * leave the samples exactly as they were.
 */
#include "stems/VocalDebleed.h"
#include "stems/VocalDereverb.h"
#include "stems/VocalPostProcess.h"

#include "support/BufferSignals.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 44100.0;
constexpr double twoPi = 2 * juce::MathConstants<double>::pi;

// Each further channel starts 0.7 radians later, so the channels have equal level but different
// samples.
juce::AudioBuffer<float> tone (int samples, double frequencyHz, double amplitude, int channels = 2)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, (float) (amplitude * std::sin (twoPi * frequencyHz * i / rateHz + 0.7 * c)));
    return buffer;
}

using test::noise;
using test::sameSamples;

// Compares samples from `from` up to but not including `to`, over the channels of `a`; `b` needs
// at least as many channels and samples.
float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from, int to)
{
    float worst = 0;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = from; i < to; ++i)
            worst = std::max (worst, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return worst;
}

// Measures channel 0 alone, and `before` must not be silent in the range, since its level is the
// divisor.
double gainDb (const juce::AudioBuffer<float>& after, const juce::AudioBuffer<float>& before, int from, int to)
{
    return 20 * std::log10 (after.getRMSLevel (0, from, to - from) / before.getRMSLevel (0, from, to - from));
}

struct DebleedCase
{
    const char* name;
    CleanupStrength strength;
    float residualScale;  // the residual is the vocals times this
    float kept;           // the share of the vocals' amplitude that stays
};

class Debleed : public testing::TestWithParam<DebleedCase>
{
};

TEST_P (Debleed, KeepsEachCellInProportionToItsVocalPowerDownToTheFloor)
{
    const auto vocals = noise (2, 20000, 0.5f, 3);
    // The residual is a scaled copy, so the power ratio is the same in every cell and the whole
    // mask comes down to one number. That is why a plain gain on the vocals can serve as the
    // expected output.
    juce::AudioBuffer<float> residual (vocals);
    residual.applyGain (GetParam().residualScale);
    auto out = vocals;
    debleedVocals (out, residual, rateHz, GetParam().strength);
    auto expected = vocals;
    expected.applyGain (GetParam().kept);
    // Every sample, the first and the last included.
    EXPECT_LT (largestDifference (out, expected, 0, out.getNumSamples()), 1.0e-4f);
}

// With equal power the kept shares fit 1 / (1 + k) for k of 1, 2 and 4: 0.5, 1/3 and 0.2. A scale
// of sqrt(10) gives ten times the power, where medium would keep only 1 / 21, about 0.05, so its
// floor of 0.3 takes over; the other strengths end at 0.5 and 0.15 the same way.
INSTANTIATE_TEST_SUITE_P (
    Strengths, Debleed,
    testing::Values (DebleedCase { "NoResidual", CleanupStrength::medium, 0.0f, 1.0f },
                     DebleedCase { "EqualLight", CleanupStrength::light, 1.0f, 0.5f },
                     DebleedCase { "EqualMedium", CleanupStrength::medium, 1.0f, 1.0f / 3 },
                     DebleedCase { "EqualStrong", CleanupStrength::strong, 1.0f, 0.2f },
                     DebleedCase { "TenTimesLightFloor", CleanupStrength::light, std::sqrt (10.0f), 0.5f },
                     DebleedCase { "TenTimesMediumFloor", CleanupStrength::medium, std::sqrt (10.0f), 0.3f },
                     DebleedCase { "TenTimesStrongFloor", CleanupStrength::strong, std::sqrt (10.0f), 0.15f }),
    test::rowName);

TEST (Debleed, EdgesStayWithinTheInputsPeakWhereTheMaskVariesFromCellToCell)
{
    // Independent noises: the mask differs in every cell, so a frame's
    // masked output no longer follows its window near the ends.
    for (const int seed : { 1, 2, 3 })
    {
        auto vocals = noise (2, 30000, 0.5f, seed);
        const auto residual = noise (2, 30000, 0.5f, seed + 100);
        // Taken before the call, which overwrites the vocals.
        const float peak = vocals.getMagnitude (0, vocals.getNumSamples());
        debleedVocals (vocals, residual, rateHz, CleanupStrength::strong);
        for (int c = 0; c < 2; ++c)
        {
            EXPECT_LE (vocals.getMagnitude (c, 0, 2048), peak) << "start, seed " << seed;
            EXPECT_LE (vocals.getMagnitude (c, vocals.getNumSamples() - 2048, 2048), peak) << "end, seed " << seed;
        }
    }
}

TEST (Debleed, RefusedInputLeavesTheVocalsUnchanged)
{
    const auto vocals = noise (2, 8000, 0.5f, 4);
    auto badResidual = noise (2, 8000, 0.5f, 5);
    badResidual.setSample (1, 4000, std::numeric_limits<float>::infinity());
    // One infinite sample, a missing channel and a length one sample short: each alone is reason
    // enough to refuse.
    for (const auto& residual : { badResidual, noise (1, 8000, 0.5f, 6), noise (2, 7999, 0.5f, 7) })
    {
        auto out = vocals;
        debleedVocals (out, residual, rateHz, CleanupStrength::strong);
        EXPECT_TRUE (sameSamples (out, vocals));
    }
    // The residual matches in channels and length here, so only the 2047 samples, one too few, can
    // cause the refusal.
    auto shortVocals = noise (2, 2047, 0.5f, 8);
    const auto shortBefore = shortVocals;
    debleedVocals (shortVocals, noise (2, 2047, 0.5f, 9), rateHz, CleanupStrength::strong);
    EXPECT_TRUE (sameSamples (shortVocals, shortBefore));
}

struct DereverbCase
{
    const char* name;
    CleanupStrength strength;
    double frequencyHz;
    double expectedDb;  // on a steady tone, once the late estimate has caught up
};

class Dereverb : public testing::TestWithParam<DereverbCase>
{
};

TEST_P (Dereverb, ASteadyToneLosesTheShareItsOwnPastExplains)
{
    // Four seconds leave room to measure from second 2 to second 3, clear of the build-up of the
    // late estimate and of the end of the signal.
    const auto before = tone (4 * 44100, GetParam().frequencyHz, 0.3);
    auto out = before;
    dereverbVocals (out, rateHz, GetParam().strength, {});
    EXPECT_NEAR (gainDb (out, before, 2 * 44100, 3 * 44100), GetParam().expectedDb, 0.15);
}

// light 0.7·sqrt(1 - 0.4) + 0.3; medium 0.88·sqrt(1 - 0.72) + 0.12; strong at
// its floor sqrt(0.07); a 40 Hz tone lies below the 120 Hz band edge.
INSTANTIATE_TEST_SUITE_P (Strengths, Dereverb,
                          testing::Values (DereverbCase { "Light", CleanupStrength::light, 1000, -1.491 },
                                           DereverbCase { "Medium", CleanupStrength::medium, 1000, -4.647 },
                                           DereverbCase { "Strong", CleanupStrength::strong, 1000, -11.549 },
                                           DereverbCase { "BelowTheBand", CleanupStrength::strong, 40, 0.0 }),
                          test::rowName);

TEST (Dereverb, EdgesKeepTheirInputAndProgressComesEveryNinetySixFrames)
{
    const int samples = 200 * 512 + 2048 + 300;  // 201 frames and 300 samples after the last one
    const auto before = noise (2, samples, 0.5f, 11);
    auto out = before;
    std::vector<double> reports;
    dereverbVocals (out, rateHz, CleanupStrength::strong, [&] (double p) { reports.push_back (p); });
    // With 201 frames, reports fall at frames 0, 96 and 192, and a closing 1.0 follows. The values
    // are compared exactly, so the fraction has to be computed as frame / frame count.
    EXPECT_EQ (reports, (std::vector<double> { 0.0, 96.0 / 201, 192.0 / 201, 1.0 }));
    EXPECT_EQ (largestDifference (out, before, 0, 438), 0.0f);
    // The last frame ends 300 samples before the end. Those samples and the 437 before them have
    // to come back bit for bit.
    EXPECT_EQ (largestDifference (out, before, samples - 300 - 437, samples), 0.0f);
    // Guards against passing the two edge checks by doing nothing at all.
    EXPECT_GT (largestDifference (out, before, 438, 2048), 0.0f);

    auto tooShort = noise (2, 2047, 0.5f, 12);
    const auto shortBefore = tooShort;
    // A refused stem gets no report, not even the opening 0.
    dereverbVocals (tooShort, rateHz, CleanupStrength::strong, [] (double) { ADD_FAILURE() << "progress for a refused stem"; });
    EXPECT_TRUE (sameSamples (tooShort, shortBefore));
}

TEST (Dereverb, NothingIsAttenuatedWhileTheDelayedEstimateIsStillEmpty)
{
    // Samples 438 … 1535 lie under frames 0 to 2 alone, which the medium
    // strength's three-frame delay leaves at gain 1; a steady tone is
    // attenuated by several dB once the estimate has caught up.
    const auto before = tone (3 * 44100, 1000, 0.3);
    auto out = before;
    dereverbVocals (out, rateHz, CleanupStrength::medium, {});
    // Frame 3 starts at 3 * 512 = 1536, the first sample left out of the comparison. The small
    // tolerance covers the rounding of a pass at gain 1.
    EXPECT_LT (largestDifference (out, before, 438, 1536), 1.0e-5f);
    EXPECT_LT (gainDb (out, before, 44100, 88200), -3.0);
}

TEST (Dereverb, AProgressCallbackThatThrowsLeavesTheStemUnchanged)
{
    auto vocals = noise (2, 300 * 512, 0.5f, 13);
    const auto before = vocals;
    int calls = 0;
    // The second report comes at frame 96, when many frames are already processed. Unchanged
    // vocals therefore mean that no partial result is written into the caller's buffer along the
    // way.
    EXPECT_THROW (dereverbVocals (vocals, rateHz, CleanupStrength::medium, [&] (double) { if (++calls == 2) throw std::runtime_error ("stop"); }),
                  std::runtime_error);
    EXPECT_TRUE (sameSamples (vocals, before));
}

struct ShareCase
{
    const char* name;
    bool enhance, dereverb;
    double stepsEnd;  // where the last inner step's reports end
};

class VocalProgress : public testing::TestWithParam<ShareCase>
{
};

TEST_P (VocalProgress, InnerStepsShareTheFirstNinetyPercent)
{
    auto vocals = tone (44100, 440, 0.3);
    const auto mixture = tone (44100, 440, 0.5);
    std::vector<double> reports;
    // The `true` is the clean-model argument, with which de-bleed is skipped, so the dereverb and
    // the denoise are the inner steps left to share the progress.
    postProcessVocals (vocals, mixture, 0, 1, { { GetParam().enhance, CleanupStrength::medium, false }, GetParam().dereverb },
                       true, [&] (double p) { reports.push_back (p); }, {});
    ASSERT_GE (reports.size(), 2u);
    EXPECT_EQ (reports.front(), 0.0);
    EXPECT_EQ (reports.back(), 1.0);
    // The last report is the closing 1.0, so the one before it is where the inner steps ended.
    // With neither step on there may be just the 0 and the 1, and nothing is compared.
    if (reports.size() > 2)
        EXPECT_NEAR (reports[reports.size() - 2], GetParam().stepsEnd, 1e-9);
    // Equal neighbours are allowed, because one step may start at the value where the previous one
    // ended.
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE (reports[i], reports[i - 1]);
    // Two active steps get half of 0.9 each: a dereverb that is complete stands at 1.0 * 0.45, and
    // the denoise continues from there.
    if (GetParam().enhance && GetParam().dereverb)
    {
        // The dereverb ends at 0.45, the denoise fills the rest up to 0.9.
        EXPECT_TRUE (std::any_of (reports.begin(), reports.end(), [] (double p) { return std::abs (p - 0.45) < 1e-9; }));
        EXPECT_TRUE (std::any_of (reports.begin(), reports.end(), [] (double p) { return p > 0.46 && p < 0.9; }));
    }
}

INSTANTIATE_TEST_SUITE_P (Steps, VocalProgress,
                          testing::Values (ShareCase { "Neither", false, false, 0.0 },
                                           ShareCase { "DereverbOnly", false, true, 0.9 },
                                           ShareCase { "EnhanceOnly", true, false, 0.9 },
                                           ShareCase { "Both", true, true, 0.9 }),
                          test::rowName);

TEST (VocalPostProcess, BothStepsOffLeaveTheVocalsUnchanged)
{
    auto vocals = noise (2, 10000, 0.4f, 17);
    const auto before = vocals;
    std::vector<double> reports;
    postProcessVocals (vocals, before, 0, 1, {}, false, [&] (double p) { reports.push_back (p); }, {});
    EXPECT_TRUE (sameSamples (vocals, before));
    EXPECT_EQ (reports, (std::vector<double> { 0.0, 1.0 }));
}

TEST (VocalPostProcess, LogLinesNameTheCleanModelAndTheWetAmount)
{
    test::TestLog log;
    ASSERT_TRUE (log.isOurs());
    for (const bool cleanModel : { false, true })
    {
        auto vocals = tone (20000, 440, 0.3);
        // The third option stays false in both rounds, so the difference between the two log lines
        // comes from the `cleanModel` argument alone.
        postProcessVocals (vocals, tone (20000, 440, 0.5), 0, 1, { { true, CleanupStrength::medium, false } }, cleanModel, {}, {});
    }
    EXPECT_EQ (log.count ({ "applied vocal cleanup strength=medium denoiseWet=0.75" }), 1);
    EXPECT_EQ (log.count ({ "applied vocal cleanup strength=medium (clean-model: de-bleed skipped) denoiseWet=0.20" }), 1);
}

TEST (VocalPostProcess, CancellingDuringTheDereverbStopsAtItsNextReport)
{
    auto vocals = noise (2, 3 * 44100, 0.4f, 19);
    int reports = 0;
    bool cancelled = false;
    try
    {
        // The callback sets the flag on its second call, and the cancel check reads it afterwards;
        // a third report would mean that work went on after the request.
        postProcessVocals (vocals, vocals, 0, 1, { {}, true, CleanupStrength::medium }, false,
                           [&] (double) { cancelled = ++reports >= 2; }, [&] { return cancelled; });
        ADD_FAILURE() << "not cancelled";
    }
    catch (const StemSeparationError& e)
    {
        EXPECT_EQ (e.getCode(), StemFailureCode::cancelled);
        EXPECT_STREQ (e.what(), "Cancelled");
    }
    EXPECT_EQ (reports, 2);  // 0 from the chain, 0 from the dereverb's first frame
}

TEST (VocalRestore, MakeUpIsClampedAtTwelveDecibelsAndNeverLowersTheLevel)
{
    struct RestoreCase { float referenceRms; float makeupGain; bool clamped; };
    // The tone's RMS is 0.02 / sqrt(2), about 0.0141. A reference of 1.0 asks for a gain near 71
    // and gets 3.98; a reference of 0.001 asks for about 0.07 and gets 1.0. Both count as clamped.
    for (const auto& c : { RestoreCase { 1.0f, 3.98f, true }, RestoreCase { 0.001f, 1.0f, true } })
    {
        auto vocals = tone (44100, 440, 0.02);
        const auto result = restoreVocalLevel (vocals, rateHz, CleanupStrength::medium, c.referenceRms);
        EXPECT_FLOAT_EQ (result.makeupGain, c.makeupGain);
        EXPECT_EQ (result.clamped, c.clamped);
        EXPECT_NEAR (result.processedRms, 0.02f / std::sqrt (2.0f), 0.001f);  // a 440 Hz tone is below both shelves
    }
    auto vocals = tone (44100, 440, 0.02);
    // 20 * log10(3.98) is 11.998 dB. The tolerance is tight enough to tell this from a limit of
    // exactly 12 dB.
    EXPECT_NEAR (restoreVocalLevel (vocals, rateHz, CleanupStrength::medium, 1.0f).makeupDb, 11.998f, 0.001f);

    // Six channels are refused: the samples stay, and the result is neutral, with the reference
    // passed back, no measured level and a gain of 1.
    auto six = tone (44100, 440, 0.02, 6);
    const auto sixBefore = six;
    const auto untouched = restoreVocalLevel (six, rateHz, CleanupStrength::medium, 0.5f);
    EXPECT_TRUE (sameSamples (six, sixBefore));
    EXPECT_EQ (untouched.referenceRms, 0.5f);
    EXPECT_EQ (untouched.processedRms, 0.0f);
    EXPECT_EQ (untouched.makeupGain, 1.0f);
    EXPECT_FALSE (untouched.clamped);
}

TEST (VocalGate, QuietPassagesFarBelowThePeakLoseTheRange)
{
    struct GateCase { CleanupStrength strength; bool cleanModel; double rangeDb; };
    for (const auto& c : { GateCase { CleanupStrength::medium, false, 10 }, GateCase { CleanupStrength::strong, false, 14 },
                           GateCase { CleanupStrength::light, true, 3 } })
    {
        // 80 dB below the peak for 3 s: the envelope's 150 ms release has
        // long reached the quiet level after the first 1.5 s of it.
        auto vocals = tone (5 * 44100, 1000, 0.5);
        // A gain of 0.0001 is -80 dB, applied from second 1 up to second 4 (sample 176400); the
        // last second returns to full level.
        for (int ch = 0; ch < 2; ++ch)
            vocals.applyGain (ch, 44100, 3 * 44100, 0.0001f);
        const auto before = vocals;
        gateVocalStem (vocals, rateHz, { true, c.strength, c.cleanModel });
        // Sample 110250 is second 2.5, which is 1.5 s into the quiet part, and the range stops
        // where the loud tone returns.
        EXPECT_NEAR (gainDb (vocals, before, 110250, 176400), -c.rangeDb, 0.2) << cleanupStrengthName (c.strength);
        // Starts 3600 samples, about 82 ms, after the tone returns, by which time the gate has to
        // be fully open again.
        EXPECT_NEAR (gainDb (vocals, before, 180000, 220000), 0.0, 0.2);
    }
}
} // namespace
} // namespace quorvalen
