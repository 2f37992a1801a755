// A pattern's crop window made ready to replay, and what it plays when.

#include "engine/scratch/PatternReplaySnapshot.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
/** Platter from 0 turns at 0 to 2 turns at 2 s, crossfader at `crossfader`. */
std::shared_ptr<const PatternReplaySnapshot> croppedGlide (juce::int64 cropStartUs, juce::int64 cropEndUs,
                                                           int ownerDeck = 1, double crossfader = 0.0)
{
    // Two points only, one turn per second apart, so a position between them has to be
    // interpolated.
    const std::vector<PlatterSample> platter { { 0, 0.0, true }, { 2000000, 2.0, true } };
    const std::vector<CrossfaderSample> fader { { 0, crossfader }, { 2000000, crossfader } };
    return makePatternReplaySnapshot ({ cropStartUs, cropEndUs, 0.0, ownerDeck }, platter, fader);
}

TEST (PatternReplaySnapshot, TheCropWindowStartsAndEndsWithInterpolatedPoints)
{
    // Neither crop edge falls on a recorded point. Times are counted from the crop start, while
    // turns keep their recorded values: 0.5 s becomes time 0 at 0.5 turns.
    const auto snapshot = croppedGlide (500000, 1500000);
    ASSERT_EQ (snapshot->platter.size(), 2u);
    EXPECT_EQ (snapshot->platter.front().timeUs, 0);
    EXPECT_DOUBLE_EQ (snapshot->platter.front().turns, 0.5);
    EXPECT_EQ (snapshot->platter.back().timeUs, 1000000);
    EXPECT_DOUBLE_EQ (snapshot->platter.back().turns, 1.5);
    EXPECT_TRUE (snapshot->platter.back().touched);
    // Velocity is not in turns per second: one turn per second reads as 1.8.
    EXPECT_NEAR (samplePatternAt (*snapshot, 400000).velocity, 1.8, 1e-9) << "one turn per second";
    EXPECT_NEAR (samplePatternAt (*snapshot, 400000).turns, 0.9, 1e-9);
}

TEST (PatternReplaySnapshot, TheWindowEndsAtItsLength)
{
    const auto snapshot = croppedGlide (0, 1000000);
    // The end is exclusive, so the last microsecond before it still plays. Times before the start
    // count as finished too.
    EXPECT_TRUE (samplePatternAt (*snapshot, 1000000).finished);
    // Inside the window this deck would have full gain with the crossfader at 0, so the zero comes
    // from the end alone.
    EXPECT_EQ (samplePatternAt (*snapshot, 1000000).deckGain, 0.0);
    EXPECT_FALSE (samplePatternAt (*snapshot, 999999).finished);
    EXPECT_TRUE (samplePatternAt (*snapshot, -1).finished);

    // An empty crop still gives a snapshot, one without points that is finished from the start.
    const auto empty = croppedGlide (700000, 700000);
    EXPECT_TRUE (empty->platter.empty());
    EXPECT_TRUE (samplePatternAt (*empty, 0).finished);
}

// Deck two's gain is the crossfader position and deck one's is 1 minus it, so 0.25 gives 0.25 and
// 0.75.
struct DeckGainRow
{
    // Becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    int ownerDeck;
    double crossfader;
    double deckGain;
};

class PatternReplayDeckGain : public testing::TestWithParam<DeckGainRow>
{
};

TEST_P (PatternReplayDeckGain, FollowsTheLinearLawOfItsDeck)
{
    // The window is longer than the time sampled below, as a finished pattern would give zero gain
    // in each row.
    const auto snapshot = croppedGlide (0, 1000000, GetParam().ownerDeck, GetParam().crossfader);
    EXPECT_DOUBLE_EQ (samplePatternAt (*snapshot, 100000).deckGain, GetParam().deckGain);
}

INSTANTIATE_TEST_SUITE_P (Rows, PatternReplayDeckGain,
                          testing::Values (DeckGainRow { "DeckTwoQuarter", 2, 0.25, 0.25 },
                                           DeckGainRow { "DeckOneQuarter", 1, 0.25, 0.75 },
                                           DeckGainRow { "DeckOneClosed", 1, 1.0, 0.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

} // namespace
} // namespace quorvalen
