// A device clock's real rate from the pairs its thread takes: the straight
// line through them, a wild pair left out, and the cases that give no
// estimate at all.
#include "engine/SampleClockHistory.h"
#include "recording/ClockRateEstimate.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cmath>
#include <vector>

namespace quorvalen
{
namespace
{
const auto ticksPerSecond = (double) juce::Time::getHighResolutionTicksPerSecond();

/** A history of `pairs` blocks of 256 samples at `rate`, one pair per block. */
void fill (SampleClockHistory& history, int pairs, double rate, int wildPair = -1)
{
    history.reset();
    for (int i = 0; i < pairs; ++i)
    {
        const int64_t position = (int64_t) i * 256;
        auto ticks = (int64_t) std::llround ((double) position / rate * ticksPerSecond);
        if (i == wildPair)
            ticks += (int64_t) (0.05 * ticksPerSecond);  // a block stamped 50 ms late
        history.add (position, 1000000 + ticks);
    }
}

struct EstimateCase
{
    const char* name;
    int pairs;
    double rate;
    int wildPair;
    bool valid;
};

class ClockRateEstimates : public testing::TestWithParam<EstimateCase>
{
};

TEST_P (ClockRateEstimates, FollowTheLineThroughThePairs)
{
    const auto& c = GetParam();
    SampleClockHistory history;
    fill (history, c.pairs, c.rate, c.wildPair);
    const auto estimate = estimateClockRate (history);
    ASSERT_EQ (estimate.valid, c.valid);
    if (! c.valid)
        return;
    // The ticks are whole microseconds here: over a fraction of a second that
    // rounding alone is a few parts per million.
    EXPECT_NEAR (estimate.rate, c.rate, c.rate * 10.0e-6);
    EXPECT_EQ (estimate.pointCount, c.wildPair >= 0 ? c.pairs - 1 : c.pairs) << "the wild pair was not left out";
    EXPECT_LT (estimate.uncertaintyPpm, 10.0);
    EXPECT_NEAR (estimate.spanSeconds, (c.pairs - 1) * 256.0 / c.rate, 1.0e-4);
}

INSTANTIATE_TEST_SUITE_P (Histories, ClockRateEstimates,
                          testing::Values (EstimateCase { "thirtyOnePairs", 31, 48000.0, -1, false },
                                           EstimateCase { "thirtyTwoPairs", 32, 48000.0, -1, true },
                                           EstimateCase { "fastClock", 4000, 48000.0 * (1.0 + 150e-6), -1, true },
                                           EstimateCase { "oneWildPairAmongForty", 41, 44100.0, 20, true }),
                          test::rowName);

TEST (ClockRateEstimate, NeedsTimeToPassAndKeepsTheFirstFitWhenTooFewPairsWouldRemain)
{
    SampleClockHistory history;
    for (int i = 0; i < 40; ++i)
        history.add ((int64_t) i * 256, 5000);  // every pair at the same tick
    EXPECT_FALSE (estimateClockRate (history).valid);

    // Pairs from two clocks, half and half: masking either half would leave
    // fewer than 32, so the first fit over all of them stands.
    history.reset();
    for (int i = 0; i < 40; ++i)
    {
        const double rate = i % 2 == 0 ? 48000.0 : 47000.0;
        history.add ((int64_t) i * 256, (int64_t) std::llround (i * 256 / rate * ticksPerSecond));
    }
    const auto estimate = estimateClockRate (history);
    ASSERT_TRUE (estimate.valid);
    EXPECT_EQ (estimate.pointCount, 40);
}

TEST (SampleClockHistory, KeepsEverySecondPairWhenFullAndThenTakesHalfAsMany)
{
    SampleClockHistory history;
    for (int i = 0; i < SampleClockHistory::capacity; ++i)
        history.add (i, 10 * i);
    SampleClockHistory::Points points;
    ASSERT_EQ (history.copyPublished (points), SampleClockHistory::capacity);

    history.add (SampleClockHistory::capacity, 10 * SampleClockHistory::capacity);  // the 4 097th
    ASSERT_EQ (history.copyPublished (points), SampleClockHistory::capacity / 2 + 1);
    EXPECT_EQ (points[1].samplePosition, 2);
    EXPECT_EQ (points[2047].samplePosition, 4094);
    EXPECT_EQ (points[2048].samplePosition, 4096);

    history.add (4097, 40970);  // every second call now adds a pair
    EXPECT_EQ (history.copyPublished (points), 2049);
    history.add (4098, 40980);
    EXPECT_EQ (history.copyPublished (points), 2050);
    EXPECT_EQ (points[2049].samplePosition, 4098);
}

} // namespace
} // namespace quorvalen
