/*
 * Checks how clip gain envelopes are parsed and read back, what gain a fade gives at a position,
 * and the speed, distance and gain of a playback stop. Two tables of named rows drive
 * parameterised tests; each row holds a function that does the work inside the test body, next to
 * the result it should give. The curve rows build their envelopes through the same parser that the
 * first table checks, so a parsing fault can show up in both. A last test covers how stop settings
 * turn seconds into samples and limit their other inputs.
 */
#include "engine/ClipPlaybackParameters.h"
#include "support/Json.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <vector>

namespace quorvalen
{
namespace
{
// Used as input only: NaN is unequal to itself, so a row expecting it could never pass an equality
// check.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// Sets both fields; rows about a missing field build their object by hand instead.
juce::var point (double timeMs, double gain) { return test::jsonObject ({ { "timeMs", timeMs }, { "gain", gain } }); }

struct ExpectedPoint
{
    double timeMs;
    // The second value is 20 * log10 of the first, so 0.5 gives -6.0206, except that a gain of
    // zero is expected as -100 dB.
    float gain, gainDb;
};

struct ParseCase
{
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; the input is built
    // when the test calls it.
    juce::Array<juce::var> (*points)();
    std::vector<ExpectedPoint> expected;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its
    // raw bytes.
    friend void PrintTo (const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class EnvelopeParsing : public testing::TestWithParam<ParseCase> {};

TEST_P (EnvelopeParsing, KeepsTimesAndGainsInRangeAndSortsByTime)
{
    const auto envelope = parseEnvelopePoints (GetParam().points());
    const auto& expected = GetParam().expected;

    // Has to stop the test on a mismatch, because the loop below indexes the parsed points by the
    // expected count.
    ASSERT_EQ (envelope.lane.points.size(), expected.size());
    // A single point is still kept in the lane, yet the envelope does not count as usable until
    // there are two.
    EXPECT_EQ (envelope.isUsable(), expected.size() >= 2);

    for (size_t i = 0; i < expected.size(); ++i)
    {
        // Time and gain are compared exactly, as the gains in the table (0.25, 0.5, 1, 4) have
        // exact binary forms. The decibel figures are rounded to four decimals and need the
        // tolerance.
        EXPECT_EQ (envelope.lane.points[i].timeMs, expected[i].timeMs) << "point " << i;
        EXPECT_EQ (envelope.lane.points[i].value, expected[i].gain) << "point " << i;
        EXPECT_NEAR (envelope.lane.points[i].valueDb, expected[i].gainDb, 1e-3) << "point " << i;
    }
}

// Gain 7 is limited to 4, which is 12.0412 dB, and gain -1 to 0, which reads as -100 dB. A missing
// time reads as 0 and a missing gain as 1, but NaN in either field drops the whole point: of the
// three points in that row, just the one at 2 ms remains.
INSTANTIATE_TEST_SUITE_P (
    Points, EnvelopeParsing,
    testing::Values (
        ParseCase { "onePointIsNoEnvelope", [] { return juce::Array<juce::var> { point (10, 0.5) }; },
                    { { 10, 0.5f, -6.0206f } } },
        ParseCase { "nonObjectsAreSkipped",
                    [] { return juce::Array<juce::var> { juce::var (3), juce::var ("x"), juce::var (juce::Array<juce::var>()) }; },
                    {} },
        ParseCase { "negativeTimeMovesToZero", [] { return juce::Array<juce::var> { point (-20, 1), point (40, 1) }; },
                    { { 0, 1.0f, 0.0f }, { 40, 1.0f, 0.0f } } },
        ParseCase { "gainsClampedToZeroToFour", [] { return juce::Array<juce::var> { point (0, 7), point (5, -1) }; },
                    { { 0, 4.0f, 12.0412f }, { 5, 0.0f, -100.0f } } },
        ParseCase { "gainZeroIsMinus100Db", [] { return juce::Array<juce::var> { point (0, 0), point (5, 1) }; },
                    { { 0, 0.0f, -100.0f }, { 5, 1.0f, 0.0f } } },
        ParseCase { "missingFieldsReadAsStartAndUnity",
                    [] { return juce::Array<juce::var> { test::jsonObject ({ { "gain", 0.5 } }),
                                                         test::jsonObject ({ { "timeMs", 9.0 } }) }; },
                    { { 0, 0.5f, -6.0206f }, { 9, 1.0f, 0.0f } } },
        ParseCase { "notANumberIsDropped",
                    [] { return juce::Array<juce::var> { point (notANumber, 1), point (1, notANumber), point (2, 0.25) }; },
                    { { 2, 0.25f, -12.0412f } } },
        ParseCase { "unsortedInputIsSorted",
                    [] { return juce::Array<juce::var> { point (300, 1), point (100, 0.5), point (200, 0.25) }; },
                    { { 100, 0.5f, -6.0206f }, { 200, 0.25f, -12.0412f }, { 300, 1.0f, 0.0f } } }),
    test::rowName);

//==============================================================================
ClipEnvelope envelopeOf (std::initializer_list<std::pair<double, double>> points)
{
    // Goes through the parser so that the points carry the decibel values it derives, which the
    // interpolation rows depend on.
    juce::Array<juce::var> array;
    for (const auto& [timeMs, gain] : points)
        array.add (point (timeMs, gain));
    return parseEnvelopePoints (array);
}

double envelopeGain (const ClipEnvelope& envelope, double timeMs)
{
    // A fresh cursor for each call, so no lookup starts from where an earlier one left off.
    int64_t cursor = 0;
    return envelope.gainAt (timeMs, cursor);
}

// Both fades last 400 samples, so positions 1100 and 5100 are a quarter of the way through and
// 3000 lies between them at full gain.
ClipFadeRegions fades (int fadeInShape, int fadeOutShape)
{
    ClipFadeRegions regions;
    regions.hasFadeIn = regions.hasFadeOut = true;
    regions.fadeInStartSamples = 1000;
    regions.fadeInEndSamples = 1400;
    regions.fadeOutStartSamples = 5000;
    regions.fadeOutEndSamples = 5400;
    // The rows expect code 1 to be linear, and codes 0 and 2 to be equal power.
    regions.fadeInShape = fadeShapeFromCode (fadeInShape);
    regions.fadeOutShape = fadeShapeFromCode (fadeOutShape);
    return regions;
}

// Starts from normal speed, 1.0; the backspin rows spell out their own shape with a start speed of
// 6.
constexpr StopShape brakeCurve (double curve) { return { 1.0, curve }; }
constexpr double stopSamples = 1000.0;

struct CurveCase
{
    const char* name;
    double (*value)();
    double expected;
    friend void PrintTo (const CurveCase& c, std::ostream* os) { *os << c.name; }
};

class CurveValues : public testing::TestWithParam<CurveCase> {};

TEST_P (CurveValues, MatchTheirClosedForm)
{
    // Several gains are computed as float, so they can't match a double exactly. The tolerance is
    // still fine enough to tell a true zero from the 0.00001 that -100 dB would give.
    EXPECT_NEAR (GetParam().value(), GetParam().expected, 1e-6);
}

// The expected distances follow start speed * stop time / (curve + 1): 1000 / 2 = 500 for curve 1,
// 1000 / 5 = 200 for curve 4, and 6 * 1000 / 4 = 1500 for the backspin. The curve 4 row asks at
// 5000, well past the stop, and so also checks that the distance no longer grows. An equal power
// fade a quarter through is sin(0.25 * pi / 2), about 0.383.
INSTANTIATE_TEST_SUITE_P (
    Curves, CurveValues,
    testing::Values (
        // Interpolated in dB: a quarter's -12 dB is half way at -6 dB, not the linear mean 0.625.
        CurveCase { "envelopeHalfWayInDecibels", [] { return envelopeGain (envelopeOf ({ { 0, 1 }, { 1000, 0.25 } }), 500); }, 0.5 },
        CurveCase { "envelopeHoldsFirstGainBefore", [] { return envelopeGain (envelopeOf ({ { 100, 0.5 }, { 200, 1 } }), 20); }, 0.5 },
        CurveCase { "envelopeHoldsLastGainAfter", [] { return envelopeGain (envelopeOf ({ { 100, 0.5 }, { 200, 2 } }), 900); }, 2.0 },
        CurveCase { "envelopeFallsToMinus100DbTowardsZero",
                    [] { return envelopeGain (envelopeOf ({ { 0, 1 }, { 100, 0 } }), 99); }, std::pow (10.0, -99.0 / 20.0) },
        CurveCase { "envelopeIsZeroAtAZeroPoint", [] { return envelopeGain (envelopeOf ({ { 0, 1 }, { 100, 0 } }), 100); }, 0.0 },
        CurveCase { "fadeInSilentAtItsStart", [] { return (double) fadeGainAt (fades (1, 1), 1000); }, 0.0 },
        CurveCase { "fadeInLinearQuarter", [] { return (double) fadeGainAt (fades (1, 1), 1100); }, 0.25 },
        CurveCase { "fadeInEqualPowerQuarter", [] { return (double) fadeGainAt (fades (0, 0), 1100); }, std::sin (0.125 * juce::MathConstants<double>::pi) },
        CurveCase { "fadeShapeTwoIsEqualPower", [] { return (double) fadeGainAt (fades (2, 2), 1100); }, std::sin (0.125 * juce::MathConstants<double>::pi) },
        CurveCase { "unityBetweenFades", [] { return (double) fadeGainAt (fades (1, 1), 3000); }, 1.0 },
        CurveCase { "fadeOutLinearQuarter", [] { return (double) fadeGainAt (fades (1, 1), 5100); }, 0.75 },
        CurveCase { "fadeOutEqualPowerQuarter", [] { return (double) fadeGainAt (fades (0, 0), 5100); }, std::cos (0.125 * juce::MathConstants<double>::pi) },
        CurveCase { "fadeOutSilentFromItsEnd", [] { return (double) fadeGainAt (fades (1, 1), 5400); }, 0.0 },
        CurveCase { "brakeCurveOneSlowsLinearly", [] { return stopSpeed (brakeCurve (1), stopSamples, 250); }, 0.75 },
        // Linear deceleration covers half the ground normal playback would.
        CurveCase { "brakeCurveOneCoversHalfItsTime", [] { return stopDistance (brakeCurve (1), stopSamples, stopSamples); }, 500.0 },
        CurveCase { "brakeCurveFourCoversAFifth", [] { return stopDistance (brakeCurve (4), stopSamples, 5000); }, 200.0 },
        CurveCase { "backspinSpeedSixCurveThreeCovers1_5Times",
                    [] { return stopDistance ({ 6.0, 3.0 }, stopSamples, stopSamples); }, 1500.0 },
        CurveCase { "noDistanceWithoutStopTime", [] { return stopDistance ({ 6.0, 3.0 }, 0.0, 10.0); }, 0.0 },
        CurveCase { "stopGainFullAboveFadeSpeed", [] { return (double) stopGain (brakeCurve (1), stopSamples, 850); }, 1.0 },
        // Speed 0.075, half the fade speed: the raised cosine is half way down.
        CurveCase { "stopGainRaisedCosineBelowFadeSpeed", [] { return (double) stopGain (brakeCurve (1), stopSamples, 925); }, 0.5 },
        CurveCase { "stopGainZeroFromStopTime", [] { return (double) stopGain ({ 6.0, 3.0 }, stopSamples, stopSamples); }, 0.0 },
        CurveCase { "stopGainUnityWithoutStopTime", [] { return (double) stopGain (brakeCurve (1), 0.0, 5.0); }, 1.0 }),
    test::rowName);

TEST (StopSettings, TakeTheirLengthAtTheFileRateAndKeepTheirRanges)
{
    struct Case { double seconds, speed, curve, rateHz; int64_t lengthSamples; double storedSpeed, storedCurve; };
    // Length is seconds times rate: 0.6 * 48000 = 28800, or 0.6 * 44100 = 26460 at the fallback
    // rate. Speed is held to 2..12 and curve to 1..4, with NaN landing on the lower limit.
    // Negative or NaN seconds give length 0, and a huge length is capped at 4e18, which still fits
    // in int64_t.
    const Case cases[] = {
        { 0.6, 6.0, 3.0, 48000.0, 28800, 6.0, 3.0 },
        { 0.6, 50.0, 0.0, 0.0, 26460, 12.0, 1.0 },       // no usable rate: 44100 Hz
        { 0.00001, 1.0, 9.0, 48000.0, 0, 2.0, 4.0 },     // under one sample: off
        { -1.0, notANumber, notANumber, 48000.0, 0, 2.0, 1.0 },
        { notANumber, 6.0, 3.0, 48000.0, 0, 6.0, 3.0 },
        { 1.0e300, 6.0, 3.0, 48000.0, 4000000000000000000, 6.0, 3.0 },
    };

    for (const auto& c : cases)
    {
        const auto backspin = makeBackspinSettings (c.seconds, c.speed, c.curve, c.rateHz);
        // A brake takes no speed, so the speed column is checked on the backspin alone.
        const auto brake = makeBrakeSettings (c.seconds, c.curve, c.rateHz);
        EXPECT_EQ (backspin.lengthSamples, c.lengthSamples) << c.seconds;
        EXPECT_EQ (brake.lengthSamples, c.lengthSamples) << c.seconds;
        // One whole sample is the shortest stop that counts as on.
        EXPECT_EQ (backspin.isOn(), c.lengthSamples >= 1) << c.seconds;
        EXPECT_EQ (backspin.speed, c.storedSpeed) << c.speed;
        EXPECT_EQ (backspin.curve, c.storedCurve) << c.curve;
        EXPECT_EQ (brake.curve, c.storedCurve) << c.curve;
    }
}

} // namespace
} // namespace quorvalen
