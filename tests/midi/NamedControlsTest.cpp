/*
 * Checks a table that maps names to ranges and setters. A value goes in by name, is limited to the
 * control's range and is written to its owner, here a local double. The cases cover direct values,
 * controller positions from 0 to 1, unknown names and tables refused at construction.
 */
#include "midi/NamedControls.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace quorvalen
{
namespace
{
/** A control whose owner is one number the test reads back. */
NamedControl storedIn (const juce::String& name, ControlRange range, double& owner)
{
    // Both functions hold the owner by reference, so it must outlive any table built from this
    // control.
    return { name, range, [&owner] { return owner; }, [&owner] (double value) { owner = value; } };
}

struct ClampCase
{
    const char* name;
    double given;
    double expected;
};

class NamedControlValue : public testing::TestWithParam<ClampCase>
{
};

TEST_P (NamedControlValue, ReachesTheOwnerInsideTheRange)
{
    // Starts outside the range and equal to no expected result, so a value that never arrived
    // would show.
    double owner = 99.0;
    const NamedControls table ({ storedIn ("toneBass", { -12.0, 12.0 }, owner) });
    // A limited value still counts as set: the result is true for each row.
    EXPECT_TRUE (table.set ("toneBass", GetParam().given));
    EXPECT_DOUBLE_EQ (owner, GetParam().expected);
}

// Not-a-number must end at the lower limit, -12, instead of reaching the owner. Infinity is
// limited like any value that is too high.
INSTANTIATE_TEST_SUITE_P (
    Rows, NamedControlValue,
    testing::Values (ClampCase { "Inside", 3.5, 3.5 }, ClampCase { "Below", -40.0, -12.0 },
                     ClampCase { "Above", 40.0, 12.0 },
                     ClampCase { "NotANumber", std::numeric_limits<double>::quiet_NaN(), -12.0 },
                     ClampCase { "Infinite", std::numeric_limits<double>::infinity(), 12.0 }),
    [] (const testing::TestParamInfo<ClampCase>& info) { return std::string (info.param.name); });

TEST (NamedControls, SpreadAControllerPositionOverTheRangeAndRefuseUnknownNames)
{
    double owner = 0.0;
    const NamedControls table ({ storedIn ("trackGain", { 0.0, 4.0 }, owner) });

    // A quarter of the way through 0 to 4 is 1. The position is limited before it is spread, so
    // 3.0 gives 4, not 12.
    EXPECT_TRUE (table.setFromUnit ("trackGain", 0.25));
    EXPECT_DOUBLE_EQ (owner, 1.0);
    EXPECT_TRUE (table.setFromUnit ("trackGain", 3.0));
    EXPECT_DOUBLE_EQ (owner, 4.0);

    EXPECT_FALSE (table.set ("trackgain", 2.0));  // names are exact, as a profile's are
    EXPECT_FALSE (table.setFromUnit ("jogScratch", 0.5));
    EXPECT_DOUBLE_EQ (owner, 4.0);
}

// Four tables are refused when built: a repeated name, an empty name, a range without width and a
// missing setter.
TEST (NamedControls, RefuseATableANameCouldNotBeTrustedIn)
{
    double owner = 0.0;
    EXPECT_THROW (NamedControls ({ storedIn ("filter", { -1.0, 1.0 }, owner), storedIn ("filter", { 0.0, 1.0 }, owner) }),
                  std::logic_error);
    EXPECT_THROW (NamedControls ({ storedIn ("", { 0.0, 1.0 }, owner) }), std::logic_error);
    EXPECT_THROW (NamedControls ({ storedIn ("filter", { 1.0, 1.0 }, owner) }), std::logic_error);
    EXPECT_THROW (NamedControls ({ NamedControl { "filter", { 0.0, 1.0 }, [] { return 0.0; }, nullptr } }),
                  std::logic_error);
    EXPECT_NO_THROW (NamedControls ({ storedIn ("filter", { -1.0, 1.0 }, owner), storedIn ("toneMid", { -12.0, 12.0 }, owner) }));
}

} // namespace
} // namespace quorvalen
