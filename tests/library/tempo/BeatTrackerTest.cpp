// The causal beat tracker on click tracks: where it puts beats and which tempo
// it settles on.
#include "library/tempo/BeatTracker.h"
#include "library/tempo/TempoSignals.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr double rate = 44100.0;
constexpr int hop = 256;

struct Tracked
{
    std::vector<double> beatsSec;
    double tempoBpm = 0.0;
};

Tracked track (const std::vector<float>& x)
{
    BeatTracker tracker (hop, 1024);
    Tracked result;
    std::vector<double> block (hop);
    for (size_t off = 0; off + hop <= x.size(); off += hop)
    {
        std::copy (x.begin() + (long) off, x.begin() + (long) off + hop, block.begin());
        tracker.processFrame (block.data());
        if (tracker.beatInFrame())
            result.beatsSec.push_back ((double) off / rate);
    }
    result.tempoBpm = tracker.tempoEstimate();
    return result;
}

/** Distance from t to the nearest beat of the grid through firstSec. */
double offGrid (double t, double periodSec, double firstSec)
{
    const auto phase = std::fmod (t - firstSec, periodSec);
    const auto wrapped = phase < 0.0 ? phase + periodSec : phase;
    return std::min (wrapped, periodSec - wrapped);
}

struct TrackCase
{
    const char* name;
    double bpm;
};

class BeatTrackerClicks : public testing::TestWithParam<TrackCase>
{
};

TEST_P (BeatTrackerClicks, LocksOntoTheClicks)
{
    const auto bpm = GetParam().bpm;
    const auto period = 60.0 / bpm;
    const auto tracked = track (test::clickTrack (bpm, 16.0, rate, 0.3));

    // Coarse by design: states 2 BPM apart, whole-hop periods, and a comb that
    // reads lag p - 1 for period p, which pulls it a state or two slow. The grid
    // fit after tracking makes the tempo exact.
    EXPECT_NEAR (tracked.tempoBpm, bpm, 0.04 * bpm);

    int settled = 0, onClick = 0;
    for (const auto t : tracked.beatsSec)
        if (t > 6.0)
        {
            ++settled;
            // A beat is reported in the hop that holds it: up to one hop early.
            onClick += offGrid (t + 0.5 * hop / rate, period, 0.3) < 0.025 ? 1 : 0;
        }
    ASSERT_GT (settled, 0);
    EXPECT_NEAR ((double) settled, 10.0 / period, 2.0) << "one beat per click";
    EXPECT_GE (onClick, settled - 1) << "beats on the clicks";
}

INSTANTIATE_TEST_SUITE_P (Tempi, BeatTrackerClicks,
                          testing::Values (TrackCase { "Slow90", 90.0 }, TrackCase { "Start120", 120.0 }, TrackCase { "Fast150", 150.0 }),
                          test::rowName);

TEST (BeatTracker, KeepsReportingBeatsThroughSilence)
{
    const auto tracked = track (std::vector<float> ((size_t) (10.0 * rate), 0.0f));
    EXPECT_GE (tracked.beatsSec.size(), 10u);
    EXPECT_GE (tracked.tempoBpm, 80.0);
    EXPECT_LE (tracked.tempoBpm, 160.0);
}

TEST (BeatTracker, FindsTheTempoAfterALongSilence)
{
    // Longer than the onset history: by the clicks the history holds no periodicity
    // at all, and the tempo must still come from the clicks that follow.
    auto x = std::vector<float> ((size_t) (8.0 * rate), 0.0f);
    const auto clicks = test::clickTrack (150.0, 14.0, rate);
    x.insert (x.end(), clicks.begin(), clicks.end());
    EXPECT_NEAR (track (x).tempoBpm, 150.0, 0.04 * 150.0);
}

TempoStateFilter::Values peakedAt (int state)
{
    TempoStateFilter::Values observation {};
    for (int i = 0; i < TempoStateFilter::stateCount; ++i)
        observation[(size_t) i] = std::exp (-(double) (i - state) * (i - state) / 8.0);
    return observation;
}

TEST (TempoStateFilter, AnEmptyObservationKeepsTheBeliefItHad)
{
    TempoStateFilter filter;
    EXPECT_EQ (filter.update (peakedAt (20)), 20);
    EXPECT_EQ (filter.update (TempoStateFilter::Values {}), std::nullopt);
    // Taken as evidence, the empty observation would have zeroed every state and
    // pinned the answer to state 0 from here on.
    const auto moved = filter.update (peakedAt (26));
    ASSERT_TRUE (moved.has_value());
    EXPECT_GT (*moved, 20);
    EXPECT_LT (*moved, 26) << "a step, not a jump";
    filter.update (peakedAt (26));
    EXPECT_EQ (filter.update (peakedAt (26)), 26);
}

TEST (TempoStateFilter, MovesSmoothlyAndBreaksTiesTowardsTheSlowerState)
{
    TempoStateFilter::Values flat {};
    flat.fill (1.0);
    EXPECT_EQ (TempoStateFilter().update (flat), 0);

    // Two equal candidates far apart: the belief stays with the one near it.
    TempoStateFilter filter;
    ASSERT_EQ (filter.update (peakedAt (30)), 30);
    auto both = peakedAt (5);
    const auto near = peakedAt (30);
    for (size_t i = 0; i < both.size(); ++i)
        both[i] += near[i];
    EXPECT_EQ (filter.update (both), 30);
}

} // namespace
} // namespace quorvalen
