// A job's progress goes out at most once per interval, the first an interval
// after the job began, however often the job asks, and on through the day
// the millisecond timer wraps.
#include "core/ProgressThrottle.h"

#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvalen
{
namespace
{
struct ThrottleCase
{
    const char* name;
    juce::uint32 startMs;
    std::vector<juce::uint32> asksMs;  // relative to the start
    std::vector<bool> due;
};

class ProgressThrottleTimes : public testing::TestWithParam<ThrottleCase>
{
};

TEST_P (ProgressThrottleTimes, LetsAReportThroughOnlyOnceAnIntervalHasPassed)
{
    const auto& c = GetParam();
    ProgressThrottle throttle (50, c.startMs);
    std::vector<bool> due;
    for (const auto askMs : c.asksMs)
        due.push_back (throttle.isDueAt (c.startMs + askMs));
    EXPECT_EQ (due, c.due);
}

constexpr juce::uint32 justBeforeWrap = 0xffffffffu - 20;

INSTANTIATE_TEST_SUITE_P (
    Cases, ProgressThrottleTimes,
    testing::Values (
        ThrottleCase { "notBeforeTheFirstInterval", 1000, { 0, 10, 49 }, { false, false, false } },
        ThrottleCase { "onceAnIntervalPassed", 1000, { 50, 60, 99, 100 }, { true, false, false, true } },
        // The next interval runs from the report, not from when it was due.
        ThrottleCase { "fromTheLastReport", 1000, { 70, 110, 120 }, { true, false, true } },
        ThrottleCase { "aLongPauseGivesOneReport", 1000, { 5000, 5001 }, { true, false } },
        // A throttle keeping the time it is due next would report every block here.
        ThrottleCase { "acrossTheTimersWrap", justBeforeWrap, { 10, 30, 40, 60 }, { false, false, false, true } }),
    test::rowName);

} // namespace
} // namespace quorvalen
