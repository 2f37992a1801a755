// The recorder: spacing while recording, the simplification at the end, and
// the hand-out of the finished pattern.

#include "scratch/ScratchPatternRecorder.h"
#include "support/ManualClock.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvalen
{
namespace
{
// The defaults put the platter at 2.0 turns and the crossfader at 0.25 with the hand off, so the
// first point of either lane differs from the end values the tests pass later.
PatternRecordingStart recordingStart (double initialTurns = 2.0, double initialCrossfader = 0.25)
{
    PatternRecordingStart start;
    start.patternId = "p1";
    start.name = "Scratch";
    start.sessionId = "s1";
    start.clipId = "c1";
    start.ownerDeck = 1;
    start.initialTurns = initialTurns;
    start.initialCrossfader = initialCrossfader;
    start.initialTouched = false;
    return start;
}

struct RecorderWorld
{
    // Must come before the recorder, which is constructed with a reference to it and takes its
    // times from it.
    test::ManualClock clock;
    ScratchPatternRecorder recorder { clock };

    ScratchPattern finishAfterMs (double ms, double turns = 3.0, bool touched = false, double crossfader = 0.5)
    {
        clock.advanceMs (ms);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
        // function that returns a pattern. For the same reason a missing pattern becomes an empty
        // one below.
        EXPECT_TRUE (recorder.finish (turns, touched, crossfader));
        auto pattern = recorder.takeFinished();
        EXPECT_TRUE (pattern.has_value());
        return pattern.value_or (ScratchPattern {});
    }
};

/** Two samples some time apart, after the first point at 0; how many sampled points stay. */
struct SpacingRow
{
    const char* name;
    bool crossfaderLane;
    double gapMs;
    // Whether the second platter sample reports the other hand state; the crossfader rows leave it
    // false, as that lane has no touch flag.
    bool flagChanges;
    size_t keptSamples;
};

class ScratchRecorderSpacing : public testing::TestWithParam<SpacingRow>
{
};

// The rows bracket each minimum distance from both sides: a platter sample is dropped after 5 ms
// and kept after 8 ms, a crossfader sample dropped after 10 ms and kept after 16 ms. A change of
// hand is kept whatever the distance, since losing it would lose a touch or release.
TEST_P (ScratchRecorderSpacing, KeepsSamplesOnlyAtTheirMinimumDistance)
{
    const auto& row = GetParam();
    RecorderWorld world;
    ASSERT_TRUE (world.recorder.begin (recordingStart()));

    world.clock.advanceMs (100.0);
    // Values that do not lie on one line, so the simplification keeps every point.
    if (row.crossfaderLane)
    {
        world.recorder.addCrossfaderSample (0.9);
        world.clock.advanceMs (row.gapMs);
        world.recorder.addCrossfaderSample (0.1);
    }
    else
    {
        world.recorder.addPlatterSample (2.5, true);
        world.clock.advanceMs (row.gapMs);
        world.recorder.addPlatterSample (1.0, row.flagChanges ? false : true);
    }
    const auto pattern = world.finishAfterMs (100.0, 4.0, false, 0.8);
    const auto laneSize = row.crossfaderLane ? pattern.crossfader.size() : pattern.platter.size();
    // For the 5 ms row with the same hand this is 1 + 2 = 3 points: the start, the sample at 100
    // ms and the end.
    EXPECT_EQ (laneSize, row.keptSamples + 2) << "the points at 0 and at the end, and the kept samples";
}

INSTANTIATE_TEST_SUITE_P (
    Rows, ScratchRecorderSpacing,
    testing::Values (SpacingRow { "PlatterFiveMsSameHand", false, 5.0, false, 1 },
                     SpacingRow { "PlatterFiveMsHandChanged", false, 5.0, true, 2 },
                     SpacingRow { "PlatterEightMsSameHand", false, 8.0, false, 2 },
                     SpacingRow { "CrossfaderTenMs", true, 10.0, false, 1 },
                     SpacingRow { "CrossfaderSixteenMs", true, 16.0, false, 2 }),
    test::rowName);

TEST (ScratchRecorder, ARecordingWithoutGesturesHoldsItsStartAndEnd)
{
    RecorderWorld world;
    ASSERT_TRUE (world.recorder.begin (recordingStart (2.0, 0.25)));
    // Without samples each lane is made of the values given to begin and those given to finish,
    // 2,000 ms or 2,000,000 µs apart.
    const auto pattern = world.finishAfterMs (2000.0, 3.1, true, 0.75);

    EXPECT_EQ (pattern.durationUs, 2000000);
    EXPECT_EQ (pattern.cropStartUs, 0);
    EXPECT_EQ (pattern.cropEndUs, 2000000);
    EXPECT_DOUBLE_EQ (pattern.sourceOffsetTurns, 2.0);
    ASSERT_EQ (pattern.platter.size(), 2u);
    EXPECT_EQ (pattern.platter[0].timeUs, 0);
    EXPECT_DOUBLE_EQ (pattern.platter[0].turns, 2.0);
    EXPECT_EQ (pattern.platter[1].timeUs, 2000000);
    EXPECT_DOUBLE_EQ (pattern.platter[1].turns, 3.1);
    EXPECT_TRUE (pattern.platter[1].touched);
    ASSERT_EQ (pattern.crossfader.size(), 2u);
    EXPECT_DOUBLE_EQ (pattern.crossfader[0].value, 0.25);
    EXPECT_DOUBLE_EQ (pattern.crossfader[1].value, 0.75);
    ASSERT_TRUE (pattern.provenance.has_value());
    EXPECT_EQ (pattern.provenance->sourceClipId, "c1");
}

TEST (ScratchRecorder, RingSamplesOnlyGrowTheLaneForward)
{
    RecorderWorld world;
    ASSERT_TRUE (world.recorder.begin (recordingStart (0.0)));
    world.clock.advanceMs (50.0);
    world.recorder.addPlatterSample (1.0, true);  // at 50 ms

    // The last point stands at 50,000 µs. An equal or earlier time is refused even when the hand
    // differs, so the lane's times keep rising strictly.
    world.recorder.addPlatterSampleAt (50000, 9.0, false);  // not later than the last point
    world.recorder.addPlatterSampleAt (40000, 9.0, true);   // earlier
    world.recorder.addPlatterSampleAt (55000, 9.0, true);   // too close with the same hand
    // Accepted only if the refused sample at 55,000 did not move the last time on; otherwise
    // 52,000 would count as going backwards.
    world.recorder.addPlatterSampleAt (52000, 1.5, false);  // close, but the hand changed
    world.recorder.addPlatterSampleAt (70000, 3.0, false);

    const auto pattern = world.finishAfterMs (50.0, 0.0, false);
    std::vector<juce::int64> times;
    for (const auto& point : pattern.platter)
        times.push_back (point.timeUs);
    // The point at 70,000 survives the simplification too: the line from 1.5 turns at 52,000 to
    // 0.0 at 100,000 passes it at about 0.94, far from its 3.0.
    EXPECT_EQ (times, (std::vector<juce::int64> { 0, 50000, 52000, 70000, 100000 }));
}

TEST (ScratchRecorder, SimplificationKeepsWhatLeavesTheLineAndEveryHandChange)
{
    // Odd points lie 0.0019 turns above a straight line and both ends lie on it, so no inner point
    // exceeds the tolerance and only the ends remain.
    std::vector<PlatterSample> line;
    for (int i = 0; i <= 10; ++i)
        line.push_back ({ i * 10000, i * 0.1 + (i % 2 == 0 ? 0.0 : 0.0019), false });
    auto simplified = line;
    simplifyPlatterLane (simplified, ScratchPatternRecorder::platterToleranceTurns);
    EXPECT_EQ (simplified.size(), 2u) << "within 0.002 turns of the line";

    std::vector<PlatterSample> withOutlier;
    for (int i = 0; i <= 10; ++i)
        withOutlier.push_back ({ i * 10000, i * 0.1, false });
    // Just over the tolerance, so point 4 is kept and the lane is split there. Its neighbours then
    // lie about 0.0016 and 0.0018 turns off the two new lines and still go.
    withOutlier[4].turns = 0.4 + 0.0021;
    simplifyPlatterLane (withOutlier, ScratchPatternRecorder::platterToleranceTurns);
    ASSERT_EQ (withOutlier.size(), 3u);
    EXPECT_EQ (withOutlier[1].timeUs, 40000);

    auto withTouch = line;
    for (int i = 3; i <= 6; ++i)
        withTouch[(size_t) i].touched = true;
    simplifyPlatterLane (withTouch, ScratchPatternRecorder::platterToleranceTurns);
    std::vector<juce::int64> times;
    for (const auto& point : withTouch)
        times.push_back (point.timeUs);
    // The hand is on for points 3 to 6, which makes three runs: 0 to 2, 3 to 6 and 7 to 10. Each
    // run keeps its first and last point, so the moment of a change stays between the same two
    // samples.
    EXPECT_EQ (times, (std::vector<juce::int64> { 0, 20000, 30000, 60000, 70000, 100000 }));

    // The point at 2,000 is 1.0 away from the line between the ends and stays; the one at 1,000
    // then lies exactly on the line up to it and goes.
    std::vector<CrossfaderSample> fader { { 0, 0.0 }, { 1000, 0.5 }, { 2000, 1.0 }, { 3000, 0.0 } };
    simplifyCrossfaderLane (fader, ScratchPatternRecorder::crossfaderTolerance);
    EXPECT_EQ (fader.size(), 3u);
}

TEST (ScratchRecorder, AFinishedPatternIsHandedOutOnceAndCancelDropsIt)
{
    RecorderWorld world;
    EXPECT_FALSE (world.recorder.finish (0.0, false, 0.0)) << "nothing records";
    ASSERT_TRUE (world.recorder.begin (recordingStart()));
    EXPECT_FALSE (world.recorder.begin (recordingStart())) << "already recording";
    world.clock.advanceMs (100.0);
    ASSERT_TRUE (world.recorder.finish (1.0, false, 0.0));

    // Time moves on so that the samples are not refused for being too close; only the finished
    // state can explain why they are ignored.
    world.clock.advanceMs (100.0);
    world.recorder.addPlatterSample (5.0, true);
    world.recorder.addCrossfaderSample (0.5);
    auto pattern = world.recorder.takeFinished();
    ASSERT_TRUE (pattern.has_value());
    EXPECT_EQ (pattern->platter.size(), 2u) << "a sample after the finish is ignored";
    EXPECT_FALSE (world.recorder.takeFinished().has_value());

    // Handing out the pattern frees the recorder for another recording. Here cancel comes after
    // finish, so it has to drop a pattern that is already complete.
    ASSERT_TRUE (world.recorder.begin (recordingStart()));
    world.clock.advanceMs (10.0);
    ASSERT_TRUE (world.recorder.finish (1.0, false, 0.0));
    world.recorder.cancel();
    EXPECT_FALSE (world.recorder.takeFinished().has_value());
}

// The lane stops taking samples while one place is left, so finish can still add the end point and
// reach the limit without passing it.
TEST (ScratchRecorder, ALaneStopsGrowingOneShortOfTheStoredLimit)
{
    RecorderWorld world;
    ASSERT_TRUE (world.recorder.begin (recordingStart()));
    // Every point a change of hand, so the simplification keeps them all.
    for (int i = 1; i <= maxScratchLanePoints + 10; ++i)
        world.recorder.addPlatterSampleAt (juce::int64 { i } * 10000, 0.0, i % 2 == 1);
    // The samples carried their own times while the clock stood still, so it has to move past them
    // before finish reads the end time.
    const auto pattern = world.finishAfterMs (2000000.0);
    EXPECT_EQ (pattern.platter.size(), static_cast<size_t> (maxScratchLanePoints));
    EXPECT_EQ (pattern.platter.back().timeUs, pattern.durationUs);
}

TEST (ScratchRecorderSize, ALongDensePerformanceIsThinnedToWhatAProjectKeeps)
{
    // Four minutes of a fast back-and-forth every 8 ms, with a touch and a
    // release every second: far over the byte bound as sampled, every
    // point off the line of its neighbours.
    RecorderWorld world;
    ASSERT_TRUE (world.recorder.begin (recordingStart()));
    bool touched = false;
    for (int i = 1; i <= 30000; ++i)
    {
        world.clock.advanceUs (8000);
        if (i % 125 == 0)
            touched = ! touched;
        // Samples 8 ms apart pass the minimum distance, so the spacing does not thin this lane
        // beforehand. The sign flips with each sample and the sine slowly changes the size of the
        // swing.
        world.recorder.addPlatterSample (2.0 + (i % 2 == 0 ? 0.05 : -0.05) * std::sin (i * 0.01), touched);
    }
    const auto pattern = world.finishAfterMs (8.0);
    EXPECT_LE (scratchPatternBytes (pattern), maxScratchPatternBytes);
    int handChanges = 0;
    for (size_t i = 1; i < pattern.platter.size(); ++i)
        handChanges += pattern.platter[i].touched != pattern.platter[i - 1].touched ? 1 : 0;
    // The hand changes at every 125th of 30,000 samples, which gives 240 changes. The last one
    // leaves it off, matching the state finish is given, so the end point adds none.
    EXPECT_EQ (handChanges, 240) << "every touch and release survives";
    EXPECT_EQ (pattern.platter.front().timeUs, 0);
    EXPECT_EQ (pattern.platter.back().timeUs, pattern.durationUs);
}

} // namespace
} // namespace quorvalen
