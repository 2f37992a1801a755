/*
 * Checks that ClipPlayer keeps its stop-effect defaults in range and that one call switching
 * several tracks ends in the right state. The defaults tests write values through a setter, read
 * them back through the getters, and confirm that the other effect's values did not move. The
 * audibility tests judge by sound as well as by state: each row renders a world that received the
 * switches and a reference world holding only the tracks that should remain, then compares the two
 * takes sample by sample.
 */
#include "ClipWorld.h"
#include "support/ParamNames.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <string>
#include <vector>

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
    // What the getters must return afterwards, in the same order as the inputs.
    double storedSeconds, storedSpeed, storedCurve;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its
    // raw bytes.
    friend void PrintTo (const BackspinCase& c, std::ostream* os) { *os << c.name; }
};

class ClipPlayerBackspinDefaults : public testing::TestWithParam<BackspinCase>
{
protected:
    test::ClipWorld world;
    // Bound to a member of world, so world has to stay declared first.
    ClipPlayer& clips = world.clips;
};

TEST_P (ClipPlayerBackspinDefaults, AreKeptWithinTheirRanges)
{
    const auto& c = GetParam();
    clips.setBackspinDefaults (c.seconds, c.speed, c.curve);
    // Exact comparison is intended. It also rules out a stored NaN, since NaN compares unequal to
    // everything, itself included.
    EXPECT_EQ (clips.getBackspinDefaultSeconds(), c.storedSeconds);
    EXPECT_EQ (clips.getBackspinDefaultSpeed(), c.storedSpeed);
    EXPECT_EQ (clips.getBackspinDefaultCurve(), c.storedCurve);

    // The brake keeps its own defaults.
    EXPECT_EQ (clips.getBrakeDefaultSeconds(), ClipPlayer::defaultStopSeconds);
    EXPECT_EQ (clips.getBrakeDefaultCurve(), ClipPlayer::defaultBrakeCurve);
}

// In "outOfRange" each value moves to its nearest limit: -1 s becomes 0, speed 50 becomes 12,
// curve 0 becomes 1. "notFinite" shows that infinity is not clamped upwards: the curve ends at 1,
// though "atTheLimits" proves 4 is allowed.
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
    // One player takes all three rows in turn, so each must fully replace the values before it.
    // Curve 7 is cut to 4, while NaN falls to the low ends, 0 and 1.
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

//==============================================================================
/** One call of setTracksAudible naming tracks more than once: the last
    switch of each track wins, whatever came before it in the call. */
struct AudibilityCase
{
    const char* name;
    std::vector<const char*> silentBefore;  // switched off (stopped) before the call
    std::vector<ClipPlayer::TrackAudibility> changes;
    std::set<juce::String> audibleAfter;
    // True makes the call in mid-playback, false makes it after priming but before play starts.
    bool playing;
};

class ClipPlayerAudibility : public testing::TestWithParam<AudibilityCase>
{
protected:
    /** Gains whose every sum differs: what sounds names the tracks playing. */
    static constexpr std::pair<const char*, float> tracks[] = { { "a", 0.25f }, { "b", 0.5f }, { "c", 1.0f } };
    // The playing branch below renders 10 + 4 + 4 blocks, which must add up to settleBlocks: both
    // worlds' takes have to begin at the same timeline position to be comparable.
    static constexpr int settleBlocks = 18, takenBlocks = 20;

    /** The 20 blocks after 18, as the world plays them. */
    static juce::AudioBuffer<float> takeAfterSettling (test::ClipWorld& world, const std::function<void()>& change)
    {
        world.prepare();
        EXPECT_TRUE (world.clips.primeClipSources (5000));
        // The reference world passes an empty function, which tests false, so it skips both change
        // branches.
        if (change && ! GetParam().playing)
            change();
        world.play();
        if (change && GetParam().playing)
        {
            world.render (ClipWorld::blockSamples * 10);
            change();
            world.render (ClipWorld::blockSamples * 4);  // the tracks switched off ramp out
            // Comes after the ramp-out blocks, so the tracks switched off have already faded when
            // their deactivation is completed.
            world.clips.completePendingDeactivations();
            world.render (ClipWorld::blockSamples * 4);
        }
        else
        {
            world.render (ClipWorld::blockSamples * settleBlocks);
        }
        return world.render (ClipWorld::blockSamples * takenBlocks);
    }

    using ClipWorld = test::ClipWorld;
};

TEST_P (ClipPlayerAudibility, TheLastSwitchOfEachTrackInACallDecides)
{
    const auto& row = GetParam();
    // Every clip is the same ramp from time 0, so a take differs only by the sum of its gains: a,
    // b and c give 1.75, b and c 1.5, a and c 1.25.
    test::ClipWorld world, reference;
    for (const auto& [trackId, gain] : tracks)
    {
        ASSERT_TRUE (world.add (trackId, juce::String ("clip-") + trackId, world.stereoRamp, 0.0, 0.0, 0.0, gain));
        if (row.audibleAfter.count (trackId) != 0)
            ASSERT_TRUE (reference.add (trackId, juce::String ("clip-") + trackId, reference.stereoRamp, 0.0, 0.0, 0.0, gain));
    }
    for (const auto* trackId : row.silentBefore)
        world.clips.setTrackAudible (trackId, false);

    const auto heard = takeAfterSettling (world, [&] { world.clips.setTracksAudible (row.changes); });
    const auto expected = takeAfterSettling (reference, {});
    for (const auto& [trackId, gain] : tracks)
        EXPECT_EQ (world.clips.isTrackAudible (trackId), row.audibleAfter.count (trackId) != 0) << trackId;
    // Guards against two silent takes matching each other. A row expecting no audible track would
    // add 1 and so pass.
    EXPECT_GT (expected.getMagnitude (0, 0, expected.getNumSamples()) + (row.audibleAfter.empty() ? 1.0f : 0.0f), 0.01f);
    for (int i = 0; i < heard.getNumSamples(); ++i)
        ASSERT_NEAR (heard.getSample (0, i), expected.getSample (0, i), 1.0e-4f) << "sample " << i;
}

// Traced for "interleaved": a on, c off, b on, a off, c on leaves b and c, a gain sum of 1.5. Rows
// ending in "Playing" repeat a switch list in mid-playback.
INSTANTIATE_TEST_SUITE_P (
    Rows, ClipPlayerAudibility,
    testing::ValuesIn (std::vector<AudibilityCase> {
        { "offThenOn", {}, { { "a", false }, { "a", true } }, { "a", "b", "c" }, false },
        { "onThenOff", { "b" }, { { "b", true }, { "b", false } }, { "a", "c" }, false },
        { "onOffOn", { "b" }, { { "b", true }, { "b", false }, { "b", true } }, { "a", "b", "c" }, false },
        { "interleaved", { "a", "b" }, { { "a", true }, { "c", false }, { "b", true }, { "a", false }, { "c", true } },
          { "b", "c" }, false },
        { "unknownAndEmptyIdsBetween", { "c" }, { { "x", true }, { "", false }, { "c", true }, { "y", false } },
          { "a", "b", "c" }, false },
        { "offThenOnPlaying", {}, { { "a", false }, { "a", true } }, { "a", "b", "c" }, true },
        { "onThenOffPlaying", { "b" }, { { "b", true }, { "b", false } }, { "a", "c" }, true },
        { "interleavedPlaying", { "a", "b" }, { { "a", true }, { "c", false }, { "b", true }, { "a", false }, { "c", true } },
          { "b", "c" }, true } }),
    test::rowName);

} // namespace
} // namespace quorvalen
