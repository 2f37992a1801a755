#include "ClipWorld.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace quorvalen
{
namespace
{
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

struct BackspinCase
{
    const char* name;
    double seconds, speed, curve;
    double storedSeconds, storedSpeed, storedCurve;
    friend void PrintTo (const BackspinCase& c, std::ostream* os) { *os << c.name; }
};

class ClipPlayerBackspinDefaults : public testing::TestWithParam<BackspinCase>
{
protected:
    test::ClipWorld world;
    ClipPlayer& clips = world.clips;
};

TEST_P (ClipPlayerBackspinDefaults, AreKeptWithinTheirRanges)
{
    const auto& c = GetParam();
    clips.setBackspinDefaults (c.seconds, c.speed, c.curve);
    EXPECT_EQ (clips.getBackspinDefaultSeconds(), c.storedSeconds);
    EXPECT_EQ (clips.getBackspinDefaultSpeed(), c.storedSpeed);
    EXPECT_EQ (clips.getBackspinDefaultCurve(), c.storedCurve);

    // The brake keeps its own defaults.
    EXPECT_EQ (clips.getBrakeDefaultSeconds(), ClipPlayer::defaultStopSeconds);
    EXPECT_EQ (clips.getBrakeDefaultCurve(), ClipPlayer::defaultBrakeCurve);
}

INSTANTIATE_TEST_SUITE_P (
    Values, ClipPlayerBackspinDefaults,
    testing::Values (BackspinCase { "inRange", 1.25, 8.0, 2.5, 1.25, 8.0, 2.5 },
                     BackspinCase { "atTheLimits", 0.0, 2.0, 4.0, 0.0, 2.0, 4.0 },
                     BackspinCase { "outOfRange", -1.0, 50.0, 0.0, 0.0, 12.0, 1.0 },
                     BackspinCase { "notFinite", notANumber, notANumber, infinity, 0.0, 2.0, 1.0 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (ClipPlayerBrakeDefaults, AreKeptWithinTheirRangesAndLeaveTheBackspinAlone)
{
    test::ClipWorld world;
    auto& clips = world.clips;

    struct Case { double seconds, curve, storedSeconds, storedCurve; };
    for (const auto& c : { Case { 2.0, 3.5, 2.0, 3.5 }, Case { -1.0, 7.0, 0.0, 4.0 }, Case { notANumber, notANumber, 0.0, 1.0 } })
    {
        clips.setBrakeDefaults (c.seconds, c.curve);
        EXPECT_EQ (clips.getBrakeDefaultSeconds(), c.storedSeconds) << "seconds " << c.seconds;
        EXPECT_EQ (clips.getBrakeDefaultCurve(), c.storedCurve) << "curve " << c.curve;
    }

    EXPECT_EQ (clips.getBackspinDefaultSeconds(), ClipPlayer::defaultStopSeconds);
    EXPECT_EQ (clips.getBackspinDefaultSpeed(), ClipPlayer::defaultBackspinSpeed);
    EXPECT_EQ (clips.getBackspinDefaultCurve(), ClipPlayer::defaultBackspinCurve);
}

} // namespace
} // namespace quorvalen
