// The replay form of a pattern: the crop window cut out and rebased, its
// ends interpolated, and what a replay reads at a time of the window.
#include "engine/scratch/PatternReplaySnapshot.h"

#include <gtest/gtest.h>

namespace quorvalen
{

// The window runs from 0.5 s to 1.5 s. The platter turns once per second, so the cut ends fall at
// 0.5 and 1.5 turns, and the point at 1 s is kept between them as 0.5 s. The crossfader has no
// point inside the window, so both of its values, 0.25 and 0.75, are interpolated.
TEST (PatternReplaySnapshot, CutsTheCropWindowWithInterpolatedEnds)
{
    const auto snapshot = makePatternReplaySnapshot ({ 500'000, 1'500'000, 0.25, 1 },
                                                     { { 0, 0.0, false }, { 1'000'000, 1.0, true }, { 2'000'000, 2.0, true } },
                                                     { { 0, 0.0 }, { 2'000'000, 1.0 } });
    ASSERT_EQ (snapshot->platter.size(), 3u);
    EXPECT_EQ (snapshot->platter.front().timeUs, 0);
    // Times are rebased to the window start but turns are not: the first point keeps 0.5 turns.
    EXPECT_DOUBLE_EQ (snapshot->platter.front().turns, 0.5);
    // Touch is not interpolated; the cut start takes it from the point before the window, not from
    // the one at 1 s.
    EXPECT_FALSE (snapshot->platter.front().touched);
    EXPECT_EQ (snapshot->platter[1].timeUs, 500'000);
    EXPECT_EQ (snapshot->platter.back().timeUs, 1'000'000);
    EXPECT_DOUBLE_EQ (snapshot->platter.back().turns, 1.5);
    EXPECT_DOUBLE_EQ (snapshot->crossfader.front().value, 0.25);
    EXPECT_DOUBLE_EQ (snapshot->crossfader.back().value, 0.75);
    EXPECT_DOUBLE_EQ (snapshot->sourceOffsetTurns, 0.25);
}

// Expected frame for one time of a one-second window; ownerDeck picks the side of the crossfader
// that gives the gain.
struct FrameCase
{
    const char* name;
    int ownerDeck;
    juce::int64 timeUs;
    // Velocity is in multiples of normal speed: a turn is 1.8 s of audio, so one turn per second
    // is 1.8. With the crossfader at 0.25, deck 1 gets 1 - 0.25 = 0.75 and deck 2 gets 0.25.
    double velocity, deckGain;
    bool touched, finished;
};

class PatternReplayFrames : public testing::TestWithParam<FrameCase> {};

TEST_P (PatternReplayFrames, FollowTheLanesAndTheCrossfaderLaw)
{
    const auto& c = GetParam();
    // One turn per second, touched from 0.5 s; the crossfader at 0.25 throughout.
    const auto snapshot = makePatternReplaySnapshot ({ 0, 1'000'000, 0.0, c.ownerDeck },
                                                     { { 0, 0.0, false }, { 500'000, 0.5, true }, { 1'000'000, 1.0, true } },
                                                     { { 0, 0.25 } });
    const auto frame = samplePatternAt (*snapshot, c.timeUs);
    EXPECT_NEAR (frame.velocity, c.velocity, 1.0e-9);
    EXPECT_NEAR (frame.deckGain, c.deckGain, 1.0e-12);
    EXPECT_EQ (frame.touched, c.touched);
    EXPECT_EQ (frame.finished, c.finished);
}

// The window includes its start and excludes its end: 999'999 still plays, while 1'000'000 and -1
// are finished, with zero velocity and gain. A touch counts from the very time of its point, as at
// 500'000.
INSTANTIATE_TEST_SUITE_P (Times, PatternReplayFrames,
                          testing::Values (FrameCase { "atTheStartNoVelocityYet", 1, 0, 0.0, 0.75, false, false },
                                           FrameCase { "insideAtOneTurnPerSecond", 1, 250'000, 1.8, 0.75, false, false },
                                           FrameCase { "touchedFromItsPoint", 2, 500'000, 1.8, 0.25, true, false },
                                           FrameCase { "justBeforeTheEnd", 1, 999'999, 1.8, 0.75, true, false },
                                           FrameCase { "atTheWindowLengthFinished", 1, 1'000'000, 0.0, 0.0, false, true },
                                           FrameCase { "beforeTheStartFinished", 2, -1, 0.0, 0.0, false, true }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST (PatternReplaySnapshot, AnEmptyWindowHasNoLanesAndIsFinishedAtOnce)
{
    // Start and end are equal, so the length is 0 and time 0 is already past it; the points before
    // the window must not be carried in as lanes.
    const auto snapshot = makePatternReplaySnapshot ({ 700, 700, 0.0, 1 }, { { 0, 1.0, true } }, { { 0, 0.5 } });
    EXPECT_TRUE (snapshot->platter.empty());
    EXPECT_TRUE (samplePatternAt (*snapshot, 0).finished);
}

} // namespace quorvalen
