/*
 * Tests parameter automation from its input to the values used for a stretch of audio. Points are
 * parsed into lanes sorted by time, a lane is interpolated at a given time, TrackAutomation holds
 * a lane for each parameter and is replaced rather than edited, and AutomationEvaluator turns a
 * sample position into bounded targets. Two pieces of state outlive a call: the cursor handed to
 * valueAt, which must not alter the answer, and the evaluator's memory of the previous call, which
 * decides whether a position counts as a jump.
 */
#include "engine/TrackAutomation.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
juce::var point (double timeMs, double value)
{
    // The returned var shares ownership of the object by reference count, so nothing has to delete
    // it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("timeMs", timeMs);
    object->setProperty ("value", value);
    return juce::var (object);
}

// Adds the points in the order given, so callers list them by rising time.
AutomationLane lane (std::initializer_list<std::pair<double, float>> points,
                     AutomationLane::Mode mode = AutomationLane::Mode::linear)
{
    AutomationLane result;
    result.mode = mode;
    for (const auto& [timeMs, value] : points)
        result.addPoint (timeMs, value);
    return result;
}

float valueAtFresh (const AutomationLane& lane, double timeMs)
{
    // A new cursor on each call makes the result independent of earlier lookups, which gives the
    // cursor test its reference.
    int64_t cursor = 0;
    return lane.valueAt (timeMs, cursor);
}
} // namespace

TEST (TrackParameterNames, MapTheSixteenNamesToTheirIdsInOrder)
{
    // The position in this list is the expected index of the id. A reordered id fails in the loop
    // below, and a changed count already fails to compile at the static_assert.
    const char* expected[] = { "filter",          "pan",           "toneBass",       "toneMid",
                               "toneTreble",      "reverbSend",    "delaySend",      "leveler",
                               "punch",           "saturationDrive", "saturationMix", "bitCrusherRate",
                               "bitCrusherBits",  "bitCrusherBoost", "bitCrusherMix", "level" };
    static_assert (std::size (expected) == trackParameterCount);

    for (int index = 0; index < trackParameterCount; ++index)
    {
        TrackParameterId id {};
        ASSERT_TRUE (trackParameterFromName (expected[index], id)) << expected[index];
        EXPECT_EQ (indexOf (id), index) << expected[index];
        EXPECT_STREQ (trackParameterName (id), expected[index]);
    }
}

TEST (TrackParameterNames, RejectUnknownNamesAndLeaveTheIdAlone)
{
    for (const auto* name : { "Filter", "LEVEL", "", "level ", "volume" })
    {
        // Starts from a real id other than the first, so that a failed lookup which wrote a
        // default would be noticed.
        auto id = TrackParameterId::punch;
        EXPECT_FALSE (trackParameterFromName (name, id)) << name;
        EXPECT_EQ (id, TrackParameterId::punch);
        // The overload without an output argument reports the same failure as an empty optional.
        EXPECT_FALSE (trackParameterFromName (juce::String (name)).has_value());
    }
}

TEST (AutomationLaneParsing, SortsPointsClampsNegativeTimesAndSkipsNonObjects)
{
    // The two entries that are not objects drop out, leaving four. The time of -50 becomes 0 and
    // so ties with the point already there; the values are checked from the third point on, which
    // leaves the order of the tied pair open.
    const juce::Array<juce::var> points { point (2000, 3), point (0, 1), juce::var (5), point (1000, 2), point (-50, 7),
                                          juce::var ("text") };
    const auto parsed = parseAutomationLane (points);

    ASSERT_EQ (parsed.points.size(), 4u);
    const double times[] = { 0, 0, 1000, 2000 };
    for (size_t i = 0; i < parsed.points.size(); ++i)
        EXPECT_DOUBLE_EQ (parsed.points[i].timeMs, times[i]);
    EXPECT_FLOAT_EQ (parsed.points[2].value, 2.0f);
    EXPECT_FLOAT_EQ (parsed.points[3].value, 3.0f);
}

// A NaN value would be interpolated into every target of its segment, and a
// NaN time would break the lane's ordering by time.
TEST (AutomationLaneParsing, SkipsPointsWhoseTimeOrValueIsNotFinite)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Four of the six points have a time or a value that is NaN or infinite. Such a point is
    // dropped whole, not repaired, so just those at 0 and 1000 ms remain.
    const auto parsed = parseAutomationLane ({ point (0, 1), point (nan, 5), point (500, nan), point (inf, 6),
                                               point (700, -inf), point (1000, 2) });

    ASSERT_EQ (parsed.points.size(), 2u);
    EXPECT_FLOAT_EQ (parsed.points[0].value, 1.0f);
    EXPECT_DOUBLE_EQ (parsed.points[1].timeMs, 1000.0);
    EXPECT_FLOAT_EQ (parsed.points[1].value, 2.0f);
}

TEST (AutomationLaneParsing, ReadsMissingPropertiesAsZero)
{
    auto* onlyTime = new juce::DynamicObject();
    onlyTime->setProperty ("timeMs", 500.0);
    // The object with no properties becomes a point at 0 ms with value 0. Sorting puts it ahead of
    // the one at 500 ms although it comes second here.
    const auto parsed = parseAutomationLane ({ juce::var (onlyTime), juce::var (new juce::DynamicObject()) });

    ASSERT_EQ (parsed.points.size(), 2u);
    EXPECT_DOUBLE_EQ (parsed.points[0].timeMs, 0.0);
    EXPECT_DOUBLE_EQ (parsed.points[1].timeMs, 500.0);
    EXPECT_FLOAT_EQ (parsed.points[1].value, 0.0f);
}

//==============================================================================
struct LaneCase
{
    const char* name;
    AutomationLane::Mode mode;
    double timeMs;
    // Given in the unit of the lane's points: in the decibel case too it is a gain, not a number
    // of decibels.
    float expected;
};

class AutomationLaneValue : public testing::TestWithParam<LaneCase> {};

TEST_P (AutomationLaneValue, InterpolatesInTheLanesUnits)
{
    const auto& c = GetParam();
    // Linear: 0 -> 1 over a second. Decibel: 1.0 (0 dB) -> 0.01 (-40 dB).
    const auto subject = c.mode == AutomationLane::Mode::linear ? lane ({ { 0, 0.0f }, { 1000, 1.0f } })
                                                                : lane ({ { 0, 1.0f }, { 1000, 0.01f } }, c.mode);
    EXPECT_NEAR (valueAtFresh (subject, c.timeMs), c.expected, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, AutomationLaneValue,
    testing::Values (LaneCase { "LinearMidpoint", AutomationLane::Mode::linear, 500, 0.5f },
                     LaneCase { "LinearBeforeFirst", AutomationLane::Mode::linear, -10, 0.0f },
                     LaneCase { "LinearAfterLast", AutomationLane::Mode::linear, 2000, 1.0f },
                     LaneCase { "LinearQuarter", AutomationLane::Mode::linear, 250, 0.25f },
                     // -20 dB halfway, not the linear midpoint 0.505.
                     LaneCase { "DecibelMidpoint", AutomationLane::Mode::decibel, 500, 0.1f },
                     LaneCase { "DecibelQuarter", AutomationLane::Mode::decibel, 250, 0.316228f },
                     LaneCase { "DecibelAfterLastIsTheValue", AutomationLane::Mode::decibel, 5000, 0.01f }),
    test::rowName);

TEST (AutomationLaneValue, SingleAndEmptyLanesNeedNoSegment)
{
    // An empty lane gives 0 and a lane with one point gives that value at times before it as well,
    // so neither may look for a second point.
    EXPECT_FLOAT_EQ (valueAtFresh (lane ({}), 100), 0.0f);
    EXPECT_FLOAT_EQ (valueAtFresh (lane ({ { 300, 0.7f } }), 0), 0.7f);
}

TEST (AutomationLaneValue, AKeptCursorAgreesWithAFreshSearchInAnyOrderOfTimes)
{
    AutomationLane subject;
    // The fixed seed repeats the same lane and seeks in each run. The points lie 10 ms apart plus
    // less than 5 ms, so their times strictly rise.
    juce::Random random (7);
    for (int i = 0; i < 200; ++i)
        subject.addPoint (i * 10.0 + random.nextDouble() * 5.0, random.nextFloat());

    // Playback forward, then seeks back and forth, with one cursor throughout.
    int64_t cursor = 0;
    for (int step = 0; step < 3000; ++step)
    {
        // The first 1000 steps move forward by 2.1 ms up to about 2098 ms, past the last point.
        // The rest jump anywhere from -50 to 2050 ms, which also reaches times before the first
        // point.
        const auto timeMs = step < 1000 ? step * 2.1 : random.nextDouble() * 2100.0 - 50.0;
        // The cursor is passed by reference and carries the place found last time into the next
        // search. A stale place after a seek backwards must not change the value.
        const auto kept = subject.valueAt (timeMs, cursor);
        ASSERT_FLOAT_EQ (kept, valueAtFresh (subject, timeMs)) << "at " << timeMs << " ms";
    }
}

//==============================================================================
TEST (TrackAutomation, ReplacingOneLaneKeepsTheOthers)
{
    // A null first argument means that the track has no automation yet.
    const auto first = TrackAutomation::withLane (nullptr, TrackParameterId::filter, lane ({ { 0, -1.0f }, { 100, 1.0f } }));
    ASSERT_NE (first, nullptr);
    const auto second = TrackAutomation::withLane (first.get(), TrackParameterId::pan, lane ({ { 0, 0.0f }, { 50, 1.0f } }));
    ASSERT_NE (second, nullptr);

    EXPECT_TRUE (second->isActive (TrackParameterId::filter));
    EXPECT_TRUE (second->isActive (TrackParameterId::pan));
    EXPECT_EQ (second->getLane (TrackParameterId::filter).points.size(), 2u);
    // Halfway from -1 at 0 ms to 1 at 100 ms is 0, which shows that the lane was carried over with
    // its points and not just marked active.
    EXPECT_FLOAT_EQ (valueAtFresh (second->getLane (TrackParameterId::filter), 50), 0.0f);
    EXPECT_FALSE (second->isActive (TrackParameterId::level));

    // The first object is published elsewhere and must not have changed.
    EXPECT_FALSE (first->isActive (TrackParameterId::pan));
}

TEST (TrackAutomation, ALaneWithFewerThanTwoPointsIsDropped)
{
    // The inner automation is a temporary that lives until the end of this statement, so its
    // pointer is good for the outer call. The result is used after that, so withLane has to copy
    // the lanes that it keeps.
    const auto both = TrackAutomation::withLane (
        TrackAutomation::withLane (nullptr, TrackParameterId::filter, lane ({ { 0, 0.0f }, { 10, 1.0f } })).get(),
        TrackParameterId::level, lane ({ { 0, 0.0f }, { 10, -6.0f } }));

    // One point is too few for a lane, so the old level lane is removed and the point itself is
    // not stored either.
    const auto withoutLevel = TrackAutomation::withLane (both.get(), TrackParameterId::level, lane ({ { 5, 0.0f } }));
    ASSERT_NE (withoutLevel, nullptr);
    EXPECT_FALSE (withoutLevel->isActive (TrackParameterId::level));
    EXPECT_TRUE (withoutLevel->getLane (TrackParameterId::level).points.empty());

    // Filter was the last lane left. Taking it away gives a null pointer rather than an object
    // without lanes, so callers can test the pointer alone.
    EXPECT_EQ (TrackAutomation::withLane (withoutLevel.get(), TrackParameterId::filter, {}), nullptr)
        << "no lane left: the track has no automation";
}

//==============================================================================
struct TargetCase
{
    const char* name;
    TrackParameterId id;
    // In the unit of the automation lane, which for level is decibels, while the expected value
    // beside it is the gain that results.
    float laneValue;
    float expected;
};

class AutomatedTarget : public testing::TestWithParam<TargetCase> {};

TEST_P (AutomatedTarget, IsBoundedAndFinite)
{
    const auto& c = GetParam();
    const auto target = automatedTargetValue (c.id, c.laneValue);
    EXPECT_TRUE (std::isfinite (target));
    EXPECT_NEAR (target, c.expected, 1e-3f) << trackParameterName (c.id) << " lane value " << c.laneValue;
}

constexpr auto inf = std::numeric_limits<float>::infinity();
constexpr auto nan = std::numeric_limits<float>::quiet_NaN();

// Sends are held between 0 and 1. Infinity gives 0 and not 1, so a value that is not finite has to
// be caught before the limits are applied; clamping alone would open the send fully.
INSTANTIATE_TEST_SUITE_P (
    Sends, AutomatedTarget,
    testing::Values (TargetCase { "ReverbSendInRange", TrackParameterId::reverbSend, 0.4f, 0.4f },
                     TargetCase { "ReverbSendAboveOneIsOne", TrackParameterId::reverbSend, 1.5f, 1.0f },
                     TargetCase { "DelaySendBelowZeroIsZero", TrackParameterId::delaySend, -0.2f, 0.0f },
                     TargetCase { "DelaySendInfinityIsZero", TrackParameterId::delaySend, inf, 0.0f },
                     TargetCase { "ReverbSendNaNIsZero", TrackParameterId::reverbSend, nan, 0.0f }),
    test::rowName);

// Level turns decibels into gain: 10^(-6 / 20) = 0.501187. Here positive infinity gives the
// ceiling, unlike for the sends, and NaN gives silence. Plus 40 dB would be a gain of 100, so it
// is held to the ceiling too.
INSTANTIATE_TEST_SUITE_P (
    Level, AutomatedTarget,
    testing::Values (TargetCase { "ZeroDbIsUnity", TrackParameterId::level, 0.0f, 1.0f },
                     TargetCase { "Minus6dBHalvesTheLevel", TrackParameterId::level, -6.0f, 0.501187f },
                     TargetCase { "Minus120dBIsSilence", TrackParameterId::level, -120.0f, 0.0f },
                     TargetCase { "NaNIsSilence", TrackParameterId::level, nan, 0.0f },
                     TargetCase { "InfinityIsTheCeiling", TrackParameterId::level, inf, maxAutomatedLevelGain },
                     TargetCase { "Plus40dBIsTheCeiling", TrackParameterId::level, 40.0f, maxAutomatedLevelGain }),
    test::rowName);

// The fallback for NaN depends on the parameter: pan goes to the centre and drive to 0, but
// saturation mix and crusher rate go to 1. One shared default of 0 would break those last two
// rows. Crusher bits are rounded to a whole number and kept within 1 to 16, so 7.5 becomes 8.
INSTANTIATE_TEST_SUITE_P (
    Effects, AutomatedTarget,
    testing::Values (TargetCase { "PanAboveOneIsFullRight", TrackParameterId::pan, 2.0f, 1.0f },
                     TargetCase { "PanNaNIsTheCentre", TrackParameterId::pan, nan, 0.0f },
                     TargetCase { "FilterMinusInfinityIsOff", TrackParameterId::filter, -inf, 0.0f },
                     TargetCase { "BassAbove15dBIsClamped", TrackParameterId::toneBass, 40.0f, 15.0f },
                     TargetCase { "TrebleNaNIsFlat", TrackParameterId::toneTreble, nan, 0.0f },
                     TargetCase { "SaturationMixNaNIsFull", TrackParameterId::saturationMix, nan, 1.0f },
                     TargetCase { "SaturationDriveNaNIsZero", TrackParameterId::saturationDrive, nan, 0.0f },
                     TargetCase { "CrusherRateZeroIsTheMinimum", TrackParameterId::bitCrusherRate, 0.0f, 0.01f },
                     TargetCase { "CrusherRateNaNIsFull", TrackParameterId::bitCrusherRate, nan, 1.0f },
                     TargetCase { "CrusherBitsHalfRoundsUp", TrackParameterId::bitCrusherBits, 7.5f, 8.0f },
                     TargetCase { "CrusherBitsZeroIsOne", TrackParameterId::bitCrusherBits, 0.0f, 1.0f },
                     TargetCase { "CrusherBitsAbove16IsSixteen", TrackParameterId::bitCrusherBits, 40.0f, 16.0f },
                     TargetCase { "LevelerAboveOneIsOne", TrackParameterId::leveler, 3.0f, 1.0f }),
    test::rowName);

//==============================================================================
class AutomationEvaluation : public testing::Test
{
protected:
    static constexpr double rateHz = 48000.0;

    // A level ramp from -60 dB to 0 dB over the first second, and every other lane flat.
    std::unique_ptr<const TrackAutomation> automation = []
    {
        std::array<AutomationLane, trackParameterCount> lanes;
        // Two points are the least that make a lane active, so even a constant value needs both.
        for (auto& each : lanes)
            each = lane ({ { 0, 0.5f }, { 1000, 0.5f } });
        lanes[(size_t) indexOf (TrackParameterId::level)] = lane ({ { 0, -60.0f }, { 1000, 0.0f } });
        return std::make_unique<const TrackAutomation> (std::move (lanes));
    }();

    // Remembers the previous call, so the order of calls within a test matters. A new fixture for
    // each test starts it without that memory.
    AutomationEvaluator evaluator;
    AutomatedValues values;
};

TEST_F (AutomationEvaluation, GivesEveryActiveLaneAtEachSubBlockStart)
{
    // Each step begins where the last one ended, as in steady playback, so just the first call may
    // report a jump.
    for (int64_t position = 0; position < 48000; position += maxAutomatedSubBlockSamples)
    {
        ASSERT_TRUE (evaluator.evaluate (automation.get(), position, maxAutomatedSubBlockSamples, rateHz, values));
        ASSERT_EQ (values.isJump, position == 0) << position;

        // The ramp rises 60 dB in one second. At sample 24000, for example, it stands at -30 dB, a
        // gain of 0.0316.
        const auto expectedDb = -60.0 + 60.0 * (double) position / rateHz;
        ASSERT_NEAR (values.get (TrackParameterId::level), std::pow (10.0, expectedDb / 20.0), 1e-4) << position;
        for (int index = 0; index < trackParameterCount; ++index)
            ASSERT_TRUE (values.present[(size_t) index]);
        ASSERT_FLOAT_EQ (values.get (TrackParameterId::punch), 0.5f);
    }
}

TEST_F (AutomationEvaluation, ReportsAJumpAfterASeekARestartOrNewAutomation)
{
    evaluator.evaluate (automation.get(), 0, 256, rateHz, values);
    // Continues exactly at 0 + 256, so this call clears the jump reported by the first one.
    evaluator.evaluate (automation.get(), 256, 256, rateHz, values);
    EXPECT_FALSE (values.isJump);

    // The next position in sequence would have been 512.
    evaluator.evaluate (automation.get(), 24000, 256, rateHz, values);
    EXPECT_TRUE (values.isJump) << "seek";
    EXPECT_NEAR (values.get (TrackParameterId::level), std::pow (10.0, -30.0 / 20.0), 1e-4);

    evaluator.restart();
    // 24256 follows on from 24000 + 256, so the position alone would be no jump; only the restart
    // can cause it.
    evaluator.evaluate (automation.get(), 24256, 256, rateHz, values);
    EXPECT_TRUE (values.isJump) << "transport start";

    const auto replacement = TrackAutomation::withLane (automation.get(), TrackParameterId::pan, lane ({ { 0, 1.0f }, { 1, 1.0f } }));
    // The position is again in sequence, so the jump comes from the new automation object. At
    // 24512 samples, or about 511 ms, the pan lane is long past its last point and holds its value
    // of 1.
    evaluator.evaluate (replacement.get(), 24512, 256, rateHz, values);
    EXPECT_TRUE (values.isJump) << "new automation";
    EXPECT_FLOAT_EQ (values.get (TrackParameterId::pan), 1.0f);
}

TEST_F (AutomationEvaluation, LeavesValuesAloneWithoutAutomation)
{
    // A marker value, so that any write to the targets would show. Without automation the call
    // returns false and the caller's values must stay as they were.
    values.targets.fill (0.25f);
    EXPECT_FALSE (evaluator.evaluate (nullptr, 0, 256, rateHz, values));
    EXPECT_FLOAT_EQ (values.get (TrackParameterId::level), 0.25f);
}

} // namespace quorvalen
