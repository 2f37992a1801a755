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

// One clock seen by an output that has run for a minute and by a take's
// input for the last ten seconds. Through the minute before the take the
// output's callbacks came ever later (a machine under load): fitted over
// that minute its line runs 1 500 ppm slow, as the take's line does not.
// Compared over the time both cover, the take shows no drift.
TEST (ClockComparison, WeighsTwoClocksOnlyOverTheTimeBothHistoriesCover)
{
    constexpr double rateHz = 48000.0;
    constexpr int blockSamples = 1024;
    std::vector<SampleClockHistory::Point> output, input;
    for (int64_t position = 0; position < (int64_t) (70.0 * rateHz); position += blockSamples)
    {
        const double seconds = (double) position / rateHz;
        const double lateSeconds = seconds < 60.0 ? 1.5e-3 * seconds : 0.09;  // 90 ms late by the take's start
        const auto ticks = 1000000 + (int64_t) std::llround ((seconds + lateSeconds) * ticksPerSecond);
        output.push_back ({ position, ticks });
        if (seconds >= 60.0)
            input.push_back ({ position - (int64_t) (60.0 * rateHz), ticks });
    }
    ASSERT_LE (output.size(), (size_t) SampleClockHistory::capacity);

    const auto whole = estimateClockRate (output.data(), (int) output.size());
    ASSERT_TRUE (whole.valid);
    ASSERT_LT (whole.rate / estimateClockRate (input.data(), (int) input.size()).rate - 1.0, -1.0e-3)
        << "the output's whole history runs slow against the take";

    const auto clocks = compareClocksOverSharedSpan (input.data(), (int) input.size(), output.data(), (int) output.size());
    ASSERT_TRUE (clocks.valid);
    EXPECT_NEAR (clocks.driftPpm, 0.0, 1.0);
    EXPECT_EQ (clocks.first.pointCount, clocks.second.pointCount);

    // Histories that share no time give nothing to compare.
    std::vector<SampleClockHistory::Point> later (input);
    for (auto& point : later)
        point.ticks += (int64_t) (100.0 * ticksPerSecond);
    EXPECT_FALSE (compareClocksOverSharedSpan (later.data(), (int) later.size(), output.data(), (int) output.size()).valid);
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
