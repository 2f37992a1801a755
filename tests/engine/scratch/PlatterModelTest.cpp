// The platter's physics against its constants, on rendered buffers: the
// smoothing coefficients and the rate limit at device rates, the motion gate,
// the interpolator's bandwidth, the edge fade, the vinyl realism shape, and a
// turn as 1.8 s of audio.
#include "engine/scratch/PlatterModel.h"
#include "engine/scratch/ScratchLanes.h"
#include "engine/scratch/ScratchTestBuffers.h"

#include <gtest/gtest.h>
#include <cmath>

namespace quorvalen
{
namespace
{
// Passes on the buffer's own channel pointers and copies no audio, so the buffer must outlive the
// render that uses the result.
PlatterSource sourceOf (const juce::AudioBuffer<float>& buffer)
{
    return { buffer.getArrayOfReadPointers(), buffer.getNumChannels(), buffer.getNumSamples() };
}

PlatterDestination destinationOf (juce::AudioBuffer<float>& buffer)
{
    return { buffer.getArrayOfWritePointers(), buffer.getNumChannels(), buffer.getNumSamples() };
}

// A platter with the default settings for a ratio of source rate to output rate. Tests that render
// then call resetPlatter to place it, since this sets no position, rate or gain of their choosing.
PlatterState configured (double outputRateHz, double rateRatio)
{
    PlatterState state;
    configurePlatter (state, outputRateHz, defaultPlatterConfig (rateRatio));
    return state;
}
} // namespace

TEST (ScratchLanes, ATurnIsOnePointEightSecondsOfAudio)
{
    // 1.8 s is one revolution at 33 1/3 rpm: 60 / 33.33.
    EXPECT_DOUBLE_EQ (turnsToSeconds (1.0), 1.8);
    EXPECT_DOUBLE_EQ (secondsToTurns (0.9), 0.5);
}

//==============================================================================
struct CoefficientCase
{
    const char* name;
    double outputRateHz;
    // Each coefficient is 1 - exp (-1 / n), the one-pole step that covers 63 % of a change in n
    // samples. At 48 kHz n is 192 for the free rate (4 ms), 624 for the touched rate (13 ms) and
    // 96 for the gain (2 ms). The edge fade is a plain length of 3 ms, 144 samples.
    double freeCoefficient, touchedCoefficient, gainCoefficient, edgeFadeSamples;
};

class PlatterCoefficients : public testing::TestWithParam<CoefficientCase> {};

TEST_P (PlatterCoefficients, FollowTheSmoothingTimesAtTheDeviceRate)
{
    const auto& c = GetParam();
    const auto state = configured (c.outputRateHz, 1.0);
    EXPECT_NEAR (state.freeRateCoefficient, c.freeCoefficient, 1.0e-7);
    EXPECT_NEAR (state.touchedRateCoefficient, c.touchedCoefficient, 1.0e-7);
    EXPECT_NEAR (state.gainCoefficient, c.gainCoefficient, 1.0e-7);
    EXPECT_NEAR (state.edgeFadeSamples, c.edgeFadeSamples, 1.0e-9);
    // A platter that has just been configured counts as untouched until selectPlatterSmoothing
    // says otherwise.
    EXPECT_EQ (state.activeRateCoefficient, state.freeRateCoefficient);
}

INSTANTIATE_TEST_SUITE_P (Rates, PlatterCoefficients,
                          testing::Values (CoefficientCase { "at48k", 48000.0, 0.0051948, 0.0016013, 0.0103626, 144.0 },
                                           CoefficientCase { "at44k1", 44100.0, 1.0 - std::exp (-1.0 / 176.4),
                                                             1.0 - std::exp (-1.0 / 573.3), 1.0 - std::exp (-1.0 / 88.2), 132.3 },
                                           CoefficientCase { "at96k", 96000.0, 1.0 - std::exp (-1.0 / 384.0),
                                                             1.0 - std::exp (-1.0 / 1248.0), 1.0 - std::exp (-1.0 / 192.0), 288.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

// The limit is 8 times the ratio of source to output rate, held between 1 and 32 source samples
// per output sample. 96 kHz on 48 kHz gives 16; 192 kHz on 44.1 kHz would give 34.8 and is cut to
// 32; a product below 1 is raised to 1.
struct RateLimitCase
{
    const char* name;
    double sourceRateHz, outputRateHz, rateLimit;
};

class PlatterRateLimit : public testing::TestWithParam<RateLimitCase> {};

TEST_P (PlatterRateLimit, IsEightTimesNormalSpeedUpToThirtyTwoSamples)
{
    const auto& c = GetParam();
    auto state = configured (c.outputRateHz, c.sourceRateHz / c.outputRateHz);
    EXPECT_NEAR (state.rateLimit, c.rateLimit, 1.0e-9);
    // The target is clamped as it is set, with no render needed, and by the same amount in both
    // directions.
    setPlatterTargetRate (state, 1000.0);
    EXPECT_NEAR (state.targetRate, c.rateLimit, 1.0e-9);
    setPlatterTargetRate (state, -1000.0);
    EXPECT_NEAR (state.targetRate, -c.rateLimit, 1.0e-9);
}

INSTANTIATE_TEST_SUITE_P (Ratios, PlatterRateLimit,
                          testing::Values (RateLimitCase { "sameRate", 48000.0, 48000.0, 8.0 },
                                           RateLimitCase { "source96kOn48k", 96000.0, 48000.0, 16.0 },
                                           RateLimitCase { "source192kOn44k1", 192000.0, 44100.0, 32.0 },
                                           RateLimitCase { "source22k05On48k", 22050.0, 48000.0, 8.0 * 22050.0 / 48000.0 },
                                           RateLimitCase { "source8kOn48kFloorsAtOne", 4000.0, 48000.0, 1.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct SmoothingCase
{
    const char* name;
    bool touched;
    // Also sets the length of the render, so that each case is measured after exactly one time
    // constant.
    double timeConstantSeconds;
};

class PlatterSmoothing : public testing::TestWithParam<SmoothingCase> {};

TEST_P (PlatterSmoothing, ReachesTwoThirdsOfAStepInOneTimeConstant)
{
    constexpr double rateHz = 48000.0;
    const auto& c = GetParam();
    auto state = configured (rateHz, 1.0);
    // Long enough that the ends stay out of reach: even 624 samples at the full rate of 4 move
    // fewer than 2500 frames on from 1000.
    const auto source = test::constantBuffer (1, 96000, 0.5f);
    // Starts at rest with the gain fully up, so the rate is the only thing that has to glide.
    resetPlatter (state, 1000.0, 0.0, 1.0f);
    selectPlatterSmoothing (state, c.touched);
    // 4 lies below the limit of 8 for equal rates, so the clamp does not alter the step.
    setPlatterTargetRate (state, 4.0);
    juce::AudioBuffer<float> out (1, (int) std::lround (c.timeConstantSeconds * rateHz));
    renderPlatter (state, sourceOf (*source), destinationOf (out), 0, out.getNumSamples());
    // After n steps a one-pole filter with coefficient 1 - exp (-1 / n) has covered 1 - 1/e =
    // 0.632 of the way, here a rate of about 2.53.
    EXPECT_NEAR (state.currentRate / 4.0, 1.0 - std::exp (-1.0), 0.01);
}

INSTANTIATE_TEST_SUITE_P (Hands, PlatterSmoothing,
                          testing::Values (SmoothingCase { "free", false, 0.004 }, SmoothingCase { "touched", true, 0.013 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (PlatterSmoothing, GlidesTheGainOverTwoMilliseconds)
{
    auto state = configured (48000.0, 1.0);
    const auto source = test::constantBuffer (1, 4000, 0.5f);
    // The rate is already at normal speed, so the motion gate is open and only the gain shapes the
    // output.
    resetPlatter (state, 1000.0, 1.0, 0.0f);
    setPlatterGain (state, 1.0f);
    juce::AudioBuffer<float> out (1, 96);  // 2 ms
    renderPlatter (state, sourceOf (*source), destinationOf (out), 0, 96);
    EXPECT_NEAR (state.currentGain, 1.0 - std::exp (-1.0), 0.01);
    // One step of the glide gives about 0.0104 * 0.5 = 0.005, while a gain that jumped would give
    // 0.5 at once.
    EXPECT_LT (out.getSample (0, 0), 0.01f) << "the gain jumped";
}

//==============================================================================
struct GateCase
{
    const char* name;
    double rate;
    float amplitude;  // of a constant 0.5 source
};

// The gate scales the output by how fast the platter moves, whatever its direction: 0.009 is
// silent, 0.045 passes half and 0.08 or more passes the full 0.5.
class PlatterMotionGate : public testing::TestWithParam<GateCase> {};

TEST_P (PlatterMotionGate, SilencesABarelyMovingPlatter)
{
    const auto& c = GetParam();
    auto state = configured (48000.0, 1.0);
    // A constant source reads the same at any position, so a change in level can come only from
    // the gate.
    const auto source = test::constantBuffer (2, 4000, 0.5f);
    resetPlatter (state, 2000.0, c.rate, 1.0f);
    // A single sample is enough, because resetPlatter puts the rate and gain in place without a
    // glide.
    juce::AudioBuffer<float> out (2, 1);
    renderPlatter (state, sourceOf (*source), destinationOf (out), 0, 1);
    EXPECT_NEAR (out.getSample (0, 0), c.amplitude, 1.0e-5f);
    EXPECT_NEAR (out.getSample (1, 0), c.amplitude, 1.0e-5f);
}

INSTANTIATE_TEST_SUITE_P (Rates, PlatterMotionGate,
                          testing::Values (GateCase { "atRest", 0.0, 0.0f }, GateCase { "belowTheGate", 0.009, 0.0f },
                                           GateCase { "halfWay", 0.045, 0.25f }, GateCase { "halfWayBackwards", -0.045, 0.25f },
                                           GateCase { "fullyOpen", 0.08, 0.5f }, GateCase { "normalSpeed", 1.0, 0.5f },
                                           GateCase { "fullSpeedBackwards", -8.0, 0.5f }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct BandwidthCase
{
    const char* name;
    double rate;
    // Multiplied by the rate this gives cycles per output sample, which must stay below 0.5 to
    // pass: 0.15 at double speed becomes 0.3 and passes, 0.4 becomes 0.8 and must go.
    double toneCyclesPerSourceSample;
    bool passes;
};

class PlatterInterpolatorBandwidth : public testing::TestWithParam<BandwidthCase> {};

/** A tone read at a fixed rate: it passes when it still fits below the output's
    Nyquist frequency, and is filtered out (rather than folded back) when not. */
TEST_P (PlatterInterpolatorBandwidth, NarrowsWithTheRate)
{
    const auto& c = GetParam();
    // The farthest read is 100.3 + 1999 * 8, about 16092, so even the fastest case stays well
    // inside the tone.
    std::vector<float> tone (20000);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = (float) std::sin (2.0 * juce::MathConstants<double>::pi * c.toneCyclesPerSourceSample * (double) i);
    double sumSquares = 0.0;
    constexpr int outputs = 2000;
    for (int i = 0; i < outputs; ++i)
    {
        // The rates are whole numbers, so the 0.3 keeps each read between two source samples and
        // the interpolation is really put to work. The start at 100 leaves source samples on both
        // sides of the first read.
        const auto value = platterSincValue (tone.data(), (int) tone.size(), 100.3 + i * std::abs (c.rate), std::abs (c.rate));
        sumSquares += (double) value * value;
    }
    // Divided by the RMS of a full-scale sine, so 1 means the tone came through unchanged.
    const auto rmsRatio = std::sqrt (sumSquares / outputs) / std::sqrt (0.5);
    if (c.passes)
        EXPECT_GT (rmsRatio, 0.9);
    else
        EXPECT_LT (rmsRatio, 0.1);  // 0.5 when the cutoff were 1 / rate with no further cut
}

// The 0.25 tone at double speed lands exactly on the output's Nyquist frequency. It must be
// filtered out too, so the cutoff has to sit below 1 / rate and not on it.
INSTANTIATE_TEST_SUITE_P (Rates, PlatterInterpolatorBandwidth,
                          testing::Values (BandwidthCase { "normalSpeedHighTone", 1.0, 0.4, true },
                                           BandwidthCase { "doubleSpeedLowTone", 2.0, 0.15, true },
                                           BandwidthCase { "doubleSpeedHighTone", 2.0, 0.4, false },
                                           BandwidthCase { "doubleSpeedAtTheUncutCutoff", 2.0, 0.25, false },
                                           BandwidthCase { "eightTimesLowTone", 8.0, 0.03, true },
                                           BandwidthCase { "eightTimesMiddleTone", 8.0, 0.2, false }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (PlatterInterpolator, ReadsTheSourceExactlyAtWholePositions)
{
    const auto source = test::sineBuffer (4000, 48000.0);
    // At normal speed a sinc is 1 at its centre and 0 at the other whole distances, so a whole
    // position gives back the sample itself.
    for (const auto position : { 100, 1777, 3000 })
        EXPECT_NEAR (platterSincValue (source->getReadPointer (1), 4000, position, 1.0), source->getSample (1, position), 1.0e-6f);
}

//==============================================================================
TEST (PlatterEdges, FadeAtTheEndHoldTheLastSampleAndNeverWrap)
{
    auto state = configured (48000.0, 1.0);
    const auto source = test::constantBuffer (1, 2000, 0.5f);
    resetPlatter (state, 1000.0, 1.0, 1.0f);
    juce::AudioBuffer<float> out (1, 1200);
    renderPlatter (state, sourceOf (*source), destinationOf (out), 0, 1200);
    EXPECT_NEAR (out.getSample (0, 0), 0.5f, 1.0e-5f) << "away from the ends nothing fades";
    // Output 854 reads position 1854, which is 145 frames before the last one and so just outside
    // the fade.
    EXPECT_NEAR (out.getSample (0, 1000 - 144 - 2), 0.5f, 1.0e-4f) << "the fade is 144 samples at 48 kHz";
    // Position 1927 is 72 frames from the last one, half way into the fade; the loose bound does
    // not fix the shape of the curve.
    EXPECT_LT (out.getSample (0, 1000 - 72 - 1), 0.4f);
    EXPECT_EQ (out.getSample (0, 1199), 0.0f);
    // The position stops on the last frame, not on the length of 2000, and does not wrap to the
    // start.
    EXPECT_EQ (state.position, 1999.0);
    EXPECT_TRUE (state.reachedEnd);

    // At 8 frames a sample the start is reached after 13 samples, so most of the 100 are rendered
    // with the platter held at 0.
    resetPlatter (state, 100.0, -8.0, 1.0f);
    renderPlatter (state, sourceOf (*source), destinationOf (out), 0, 100);
    EXPECT_EQ (state.position, 0.0);
    EXPECT_TRUE (state.reachedStart);
    EXPECT_EQ (out.getSample (0, 99), 0.0f);
}

TEST (PlatterEdges, AnEmptySourceClearsTheRegionAndLeavesTheStateAlone)
{
    auto state = configured (48000.0, 1.0);
    resetPlatter (state, 10.0, 1.0, 1.0f);
    juce::AudioBuffer<float> out (2, 64);
    // The samples are zeroed first so that the 0.7 planted below is the only one that differs. A
    // region left unwritten would then show up as a magnitude of 0.7.
    out.applyGain (0.0f);
    out.setSample (1, 5, 0.7f);
    renderPlatter (state, {}, destinationOf (out), 0, 64);
    EXPECT_EQ (out.getMagnitude (0, 64), 0.0f);
    // With a source, 64 samples at normal speed would have moved the position to 74.
    EXPECT_EQ (state.position, 10.0);
}

//==============================================================================
struct RealismCase
{
    const char* name;
    VinylRealism level;
    double speed;
    // Noise grows with speed but not with direction: strength * 0.0007 at rest, which is 0.000574
    // for medium, up to strength * 0.00135 at full speed.
    double cutoffHz, noisePerGain;
};

class VinylRealismShapes : public testing::TestWithParam<RealismCase> {};

TEST_P (VinylRealismShapes, FollowSpeedDirectionAndLevel)
{
    const auto& c = GetParam();
    const auto shape = vinylRealismShape (c.level, c.speed);
    EXPECT_NEAR (shape.cutoffHz, c.cutoffHz, 0.01);
    EXPECT_NEAR (shape.noisePerGain, c.noisePerGain, 1.0e-7);
}

// High in full reverse works out at 0.1835 * 7200 = 1321 Hz and is raised to the floor of 2600 Hz.
// A speed of 20 gives the same shape as 8, because speed is clamped before it is used.
INSTANTIATE_TEST_SUITE_P (Levels, VinylRealismShapes,
                          testing::Values (RealismCase { "off", VinylRealism::off, 3.0, 0.0, 0.0 },
                                           RealismCase { "mediumAtRest", VinylRealism::medium, 0.0, 11200.0, 0.000574 },
                                           RealismCase { "mediumFullReverse", VinylRealism::medium, -8.0,
                                                         (1.0 - 0.71 * 0.82) * 11200.0, 0.82 * 0.00135 },
                                           RealismCase { "highFullSpeed", VinylRealism::high, 8.0, (1.0 - 0.52 * 1.15) * 7200.0, 0.0015525 },
                                           RealismCase { "highFullReverseFloors", VinylRealism::high, -8.0, 2600.0, 0.0015525 },
                                           RealismCase { "highBeyondFullSpeedClamps", VinylRealism::high, 20.0,
                                                         (1.0 - 0.52 * 1.15) * 7200.0, 0.0015525 }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (VinylRealism, LowPassCoefficientAtRestIsAsSpecifiedAt48k)
{
    // The one-pole form 1 - exp (-2 pi * cutoff / rate): 2 pi * 11200 / 48000 is 1.466, and 1 -
    // exp (-1.466) is 0.76917.
    EXPECT_NEAR (vinylLowPassCoefficient (11200.0, 48000.0), 0.76917, 1.0e-5);
}

TEST (VinylRealism, ChangesNothingUntouchedOrOffAndColoursUnderTheHand)
{
    const auto input = test::sineBuffer (2048, 48000.0);
    // The effect needs both a hand on the platter and a level other than off; the first two cases
    // each take one of these away.
    struct Case { bool touched; VinylRealism level; bool changes; };
    for (const auto& c : { Case { false, VinylRealism::high, false }, Case { true, VinylRealism::off, false },
                           Case { true, VinylRealism::medium, true } })
    {
        // The effect works in place, so each case gets its own copy and the input stays intact for
        // the comparison.
        juce::AudioBuffer<float> out (*input);
        // A new state for each case keeps the filter memory of one from leaking into the next.
        VinylRealismState state;
        resetVinylRealism (state, 48000.0);
        applyVinylRealism (state, destinationOf (out), 0, 2048, 1.0, 1.0f, c.touched, c.level);
        float difference = 0.0f;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 2048; ++i)
                difference = std::max (difference, std::abs (out.getSample (ch, i) - input->getSample (ch, i)));
        // The one comparison checks both ways: the peak difference must exceed 1.0e-4 where a
        // change is expected and must not where none is.
        EXPECT_EQ (difference > 1.0e-4f, c.changes) << "touched " << c.touched << " level " << (int) c.level;
    }
}

} // namespace quorvalen
