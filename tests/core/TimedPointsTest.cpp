/*
 * Checks how a list of JSON-like elements becomes points sorted by time, with a count of those
 * left out. The parameterised test puts one element between two good points and looks at what
 * becomes of it and at the dropped count. A missing or negative time becomes 0 and a missing value
 * the caller's default, while non-finite numbers and elements that are not objects are dropped. A
 * separate test covers sorting, including points whose times end up equal.
 */
#include "core/TimedPoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace quorvalen
{
namespace
{
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// An empty optional leaves the property out altogether, which the reader treats differently from
// one holding NaN: the first gets a default, the second drops the point. The var shares ownership
// of the object by reference count, so nobody deletes it.
juce::var point (std::optional<double> timeMs, std::optional<double> value)
{
    auto* object = new juce::DynamicObject();
    if (timeMs)
        object->setProperty ("timeMs", *timeMs);
    if (value)
        object->setProperty ("value", *value);
    return juce::var (object);
}

struct PointCase
{
    const char* name;
    juce::var element;
    std::optional<TimedPoint> expected;  // none: left out
};

void PrintTo (const PointCase& c, std::ostream* os) { *os << c.name; }

class TimedPointReading : public testing::TestWithParam<PointCase> {};

// The element under test sits between two good points, so a reader that
// dropped more than it should, or let the element through, cannot pass.
TEST_P (TimedPointReading, KeepsUsablePointsAndCountsTheOthers)
{
    const auto& p = GetParam();
    // The default of 0.5 differs from the values in the input, 0.25, 0.1 and 0.75, so a value that
    // was filled in can be told from one that was read.
    const auto list = readTimedPoints ({ point (100.0, 0.25), p.element, point (900.0, 0.75) }, "timeMs", "value", 0.5);

    ASSERT_EQ (list.points.size(), p.expected ? 3u : 2u);
    EXPECT_EQ (list.droppedCount, p.expected ? 0 : 1);
    if (p.expected)
    {
        // The result is sorted, so a time of 0 lands before the point at 100 at index 0, and a
        // time of 500 falls between 100 and 900 at index 1.
        const auto& kept = list.points[p.expected->timeMs < 100.0 ? 0 : 1];
        EXPECT_DOUBLE_EQ (kept.timeMs, p.expected->timeMs);
        EXPECT_DOUBLE_EQ (kept.value, p.expected->value);
    }
}

INSTANTIATE_TEST_SUITE_P (Elements, TimedPointReading, testing::Values (
    PointCase { "PlainPoint", point (500.0, 0.1), TimedPoint { 500.0, 0.1 } },
    PointCase { "MissingTimeIsZero", point (std::nullopt, 0.1), TimedPoint { 0.0, 0.1 } },
    PointCase { "MissingValueIsTheDefault", point (500.0, std::nullopt), TimedPoint { 500.0, 0.5 } },
    PointCase { "NegativeTimeIsZero", point (-40.0, 0.1), TimedPoint { 0.0, 0.1 } },
    PointCase { "NanTimeIsDropped", point (nan, 0.1), std::nullopt },
    PointCase { "InfiniteTimeIsDropped", point (inf, 0.1), std::nullopt },
    PointCase { "NanValueIsDropped", point (500.0, nan), std::nullopt },
    PointCase { "NegativeInfiniteValueIsDropped", point (500.0, -inf), std::nullopt },
    PointCase { "NumberIsDropped", juce::var (3), std::nullopt },
    PointCase { "ArrayIsDropped", juce::var (juce::Array<juce::var> { 1, 2 }), std::nullopt }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST (TimedPointReading, SortsByTimeAndKeepsTheInputOrderOfEqualTimes)
{
    // The time -5 becomes 0 and ties with the point before it. The two keep their input order, 1
    // then 2, followed by 4 at 100 ms and 3 at 300 ms.
    const auto list = readTimedPoints ({ point (300.0, 3.0), point (0.0, 1.0), point (-5.0, 2.0), point (100.0, 4.0) },
                                       "timeMs", "value", 0.0);

    ASSERT_EQ (list.points.size(), 4u);
    const double values[] = { 1.0, 2.0, 4.0, 3.0 };
    for (size_t i = 0; i < list.points.size(); ++i)
        EXPECT_DOUBLE_EQ (list.points[i].value, values[i]) << i;
}

} // namespace
} // namespace quorvalen
