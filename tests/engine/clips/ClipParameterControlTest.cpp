// Clip parameter setters while playing: the very next block that plays
// already carries the change (nothing the read-ahead buffered before it is
// heard; a playing warped clip's tempo, pitch or mode lands a fixed number of
// samples later, playing on meanwhile), and the objects a change replaced are
// freed once no read-ahead slice can still use them.
#include "support/BackgroundWork.h"
#include "ClipWorld.h"
#include "engine/ReadAheadScheduler.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <optional>

namespace quorvalen
{
namespace
{
using test::ClipWorld;
using test::rampValue;
using test::renderMeanLevels;

constexpr float tolerance = 1.0e-6f;
constexpr int playedBlocks = 20;

juce::Array<juce::var> envelopePoints (std::initializer_list<std::pair<double, double>> points)
{
    juce::Array<juce::var> result;
    for (const auto& [timeMs, gain] : points)
    {
        auto* point = new juce::DynamicObject();
        point->setProperty ("timeMs", timeMs);
        point->setProperty ("gain", gain);
        result.add (juce::var (point));
    }
    return result;
}

/** What timeline sample a holds after the change; nothing when the row
    checks only that the block no longer matches the plain ramp. */
using Expectation = std::function<std::optional<float> (int64_t a)>;

struct SetterCase
{
    const char* name;
    std::function<void (ClipPlayer&)> before;  // while stopped, before playing
    std::function<bool (ClipPlayer&)> change;
    Expectation expected;
    /** Device samples the clip plays on as it was before the change is heard
        (a warped clip's stretcher starts again meanwhile), and what it plays
        there when the row knows it. */
    int landsWithinSamples = 0;
    Expectation beforeLanding = {};
    friend void PrintTo (const SetterCase& c, std::ostream* os) { *os << c.name; }
};

class ClipSettersWhilePlaying : public testing::TestWithParam<SetterCase> {};

TEST_P (ClipSettersWhilePlaying, TheNextBlockAlreadyCarriesTheChange)
{
    const auto& row = GetParam();
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0));
    if (row.before)
        row.before (world.clips);
    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    world.render (ClipWorld::blockSamples * playedBlocks);

    const auto changedAt = world.engine.getMasterClock().samplePosition.load();
    ASSERT_TRUE (row.change (world.clips));
    auto take = world.render (row.landsWithinSamples + ClipWorld::blockSamples * 4);

    // Until the change lands the clip plays on: never silent, and what it
    // played before where the row knows that.
    for (int i = 0; i < row.landsWithinSamples; ++i)
    {
        const auto value = row.beforeLanding ? row.beforeLanding (changedAt + i) : std::nullopt;
        if (value.has_value())
            ASSERT_NEAR (take.getSample (0, i), *value, tolerance) << "timeline sample " << changedAt + i;
        else
            ASSERT_NE (take.getSample (0, i), 0.0f) << "timeline sample " << changedAt + i;
    }

    const auto block = juce::AudioBuffer<float> (take.getArrayOfWritePointers(), 2, row.landsWithinSamples,
                                                 ClipWorld::blockSamples * 4);
    const auto landedAt = changedAt + row.landsWithinSamples;
    int differing = 0;
    for (int i = 0; i < block.getNumSamples(); ++i)
    {
        const auto a = landedAt + i;
        if (const auto value = row.expected (a))
        {
            ASSERT_NEAR (block.getSample (0, i), *value, tolerance) << "timeline sample " << a;
            ASSERT_NEAR (block.getSample (1, i), -*value, tolerance) << "timeline sample " << a;
        }
        else if (std::abs (block.getSample (0, i) - rampValue (a)) > tolerance)
            ++differing;
    }
    if (! row.expected (landedAt).has_value())
    {
        EXPECT_EQ (differing, block.getNumSamples()) << "samples buffered before the change were played";
    }

    // What the change replaced goes once the slices have moved on.
    auto& scheduler = world.engine.getReadAheadScheduler();
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    while (scheduler.getRetiredCount() > 0 && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        world.render (ClipWorld::blockSamples);
        world.engine.reclaimRetiredState();
    }
    EXPECT_EQ (scheduler.getRetiredCount(), 0u);
}

const auto noExpectation = [] (int64_t) -> std::optional<float> { return std::nullopt; };
constexpr double fileMs = 1000.0;

INSTANTIATE_TEST_SUITE_P (
    Rows, ClipSettersWhilePlaying,
    testing::Values (
        SetterCase { "position", {}, [] (ClipPlayer& c) { return c.setClipPosition ("c1", 10.0); },
                     [] (int64_t a) -> std::optional<float> { return rampValue (a - 480); } },
        SetterCase { "trim", {}, [] (ClipPlayer& c) { return c.setClipTrim ("c1", 0.0, 100.0, 0.0); },
                     [] (int64_t a) -> std::optional<float> { return rampValue (a + 4800); } },
        SetterCase { "reversed", {}, [] (ClipPlayer& c) { return c.setClipReversed ("c1", true); },
                     [] (int64_t a) -> std::optional<float> { return rampValue (test::rampSamples - 1 - a); } },
        SetterCase { "envelope", {},
                     [] (ClipPlayer& c) { return c.setClipEnvelope ("c1", envelopePoints ({ { 0.0, 0.5 }, { fileMs, 0.5 } })); },
                     [] (int64_t a) -> std::optional<float> { return 0.5f * rampValue (a); } },
        SetterCase { "fades", {},
                     // A fade-in from 1 s on: silent before it.
                     [] (ClipPlayer& c) { return c.setClipTransitionFades ("c1", true, 1000.0, 2000.0, false, 0, 0, 1, 1); },
                     [] (int64_t) -> std::optional<float> { return 0.0f; } },
        // Stops as long as the clip reach back to its start: the block plays
        // inside the stop, never at the plain position.
        SetterCase { "backspin", [] (ClipPlayer& c) { c.setClipBrake ("c1", 0.99, 2.0); },
                     [] (ClipPlayer& c) { return c.setClipBackspin ("c1", 0.99, 6.0, 3.0); }, noExpectation },
        SetterCase { "brake", [] (ClipPlayer& c) { c.setClipBackspin ("c1", 0.99, 6.0, 3.0); },
                     [] (ClipPlayer& c) { return c.setClipBrake ("c1", 0.99, 2.0); }, noExpectation },
        SetterCase { "warpMode", [] (ClipPlayer& c) { c.setClipWarp ("c1", true, "rhythmic", 0.5, {}, {}); },
                     [] (ClipPlayer& c) { return c.setClipWarp ("c1", {}, juce::String ("tonal"), 2.0, {}, {}); },
                     noExpectation, ClipPlayer::warpChangeLatencySamples },
        SetterCase { "warpRatio", [] (ClipPlayer& c) { c.setClipWarp ("c1", true, "rhythmic", 1.0, {}, {}); },
                     [] (ClipPlayer& c) { return c.setClipWarp ("c1", {}, {}, 2.0, {}, {}); }, noExpectation,
                     ClipPlayer::warpChangeLatencySamples,
                     // At ratio 1 the stretcher plays the file as it is.
                     [] (int64_t a) -> std::optional<float> { return rampValue (a); } }),
    test::rowName);

//==============================================================================
// Every transition edit hands every clip its fades again: a clip whose fades
// stay as they were keeps its parameter object, and with it what its
// read-ahead buffered, rather than re-buffering (and risking a dropout) while
// it plays.
TEST (ClipParameterControl, TheFadesAClipAlreadyHasReplaceNothing)
{
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0));
    const auto& scheduler = world.engine.getReadAheadScheduler();
    const auto fadeInFrom = [&] (double startMs)
    { return world.clips.setClipTransitionFades ("c1", true, startMs, 2000.0, false, 0.0, 0.0, 1, 1); };

    ASSERT_TRUE (fadeInFrom (1000.0));
    ASSERT_EQ (scheduler.getRetiredCount(), 0u);
    ASSERT_TRUE (fadeInFrom (1000.0));
    EXPECT_EQ (scheduler.getRetiredCount(), 0u) << "the same fades were published again";
    ASSERT_TRUE (fadeInFrom (1500.0));
    EXPECT_EQ (scheduler.getRetiredCount(), 1u) << "other fades replace the clip's";
}

//==============================================================================
TEST (ClipParameterControl, TrimOfAWarpedClipSeeksItsStretcherToTheNewInPoint)
{
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0));
    ASSERT_TRUE (world.clips.setClipWarp ("c1", true, juce::String ("rhythmic"), 0.5, {}, {}));
    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    world.render (ClipWorld::blockSamples * playedBlocks);

    // Half speed: timeline sample a plays file sample inPoint + (a - start) / 2.
    ASSERT_TRUE (world.clips.setClipTrim ("c1", 0.0, 200.0, 0.0));
    const auto levels = renderMeanLevels (world, ClipWorld::blockSamples * 8, [] (int64_t a) { return 9600 + a / 2; });
    // A stretcher still at the old in-point would sound 9600 file samples
    // (0.05) lower; the stretcher's own latency and smearing stay under half that.
    EXPECT_NEAR (levels.heard, levels.expected, 0.025);
}

TEST (ClipParameterControl, StopsReplaceEachOtherAndDefaultsReachOnlyClipsWithThatStop)
{
    ClipWorld world;
    world.prepare();
    // The whole ramp file on each: "spin" from timeline sample 0, "plain"
    // from 96000, so each is heard alone. A stop of s seconds starts s x 48000
    // samples before the clip's end (48000); on the ramp, a backspin runs to
    // lower values, a brake and plain playback to higher ones.
    constexpr int64_t plainStart = 96000;
    ASSERT_TRUE (world.add ("t1", "spin", world.stereoRamp, 0.0, 0.0, 0.0));
    ASSERT_TRUE (world.add ("t2", "plain", world.stereoRamp, 2000.0, 0.0, 0.0));
    auto& scheduler = world.engine.getReadAheadScheduler();
    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    const auto heardAt = [&world] (int64_t timelineSample)
    {
        // A few blocks before it, so the sample is read in the middle of a take.
        constexpr int lead = ClipWorld::blockSamples * 4;
        world.play (timelineSample - lead);
        world.clips.positionAll (timelineSample - lead);
        return world.render (lead * 2).getSample (0, lead);
    };

    int previewCalls = 0;
    world.clips.onStopDefaultsChanged = [&] { ++previewCalls; };

    ASSERT_TRUE (world.clips.setClipBrake ("spin", 0.5, 2.0));
    EXPECT_GT (heardAt (24000 + 1200), test::rampValue (24000)) << "a brake starts out going forwards";
    const auto retired = scheduler.getRetiredCount();
    ASSERT_TRUE (world.clips.setClipBackspin ("spin", 0.5, 6.0, 3.0));
    EXPECT_GT (scheduler.getRetiredCount(), retired) << "the brake a backspin replaces is retired";
    EXPECT_LT (heardAt (24000 + 1200), test::rampValue (24000) - 0.02f) << "the backspin plays, not the brake";

    const auto beforeDefaults = scheduler.getRetiredCount();
    world.clips.setBackspinDefaults (1.0, 8.0, 2.0);
    EXPECT_EQ (scheduler.getRetiredCount(), beforeDefaults + 1) << "only the clip with a backspin was re-applied";
    // A 1 s backspin starts at the clip's start and at once reaches the file's
    // first sample; the 0.5 s one would still play the plain ramp there.
    EXPECT_LT (std::abs (heardAt (12000)), 0.01f) << "the new default length did not reach the backspin";
    EXPECT_NEAR (heardAt (plainStart + 44000), test::rampValue (44000), tolerance) << "a clip without a stop got one";
    world.clips.setBrakeDefaults (1.0, 2.0);
    EXPECT_EQ (scheduler.getRetiredCount(), beforeDefaults + 1) << "no clip has a brake";
    EXPECT_LT (std::abs (heardAt (12000)), 0.01f) << "a brake default replaced the backspin";
    EXPECT_NEAR (heardAt (plainStart + 44000), test::rampValue (44000), tolerance) << "a clip without a stop got a brake";
    EXPECT_EQ (previewCalls, 2);

    ASSERT_TRUE (world.clips.setClipBackspin ("spin", 0.0, 6.0, 3.0));
    world.clips.setBackspinDefaults (0.6, 6.0, 3.0);
    EXPECT_EQ (scheduler.getRetiredCount(), beforeDefaults + 2) << "a backspin switched off stays off";
    EXPECT_NEAR (heardAt (44000), test::rampValue (44000), tolerance) << "a backspin switched off came back";
}

struct WarpCase
{
    const char* name;
    std::function<bool (ClipPlayer&)> request;
    bool accepted;
    juce::String modeAfter;  // of clip "c1"; empty: not warped
    std::optional<double> tempoRatioAfter = {};  // what clip "c1" is heard at, when the row checks it
    friend void PrintTo (const WarpCase& c, std::ostream* os) { *os << c.name; }
};

class ClipWarpRequests : public testing::TestWithParam<WarpCase> {};

TEST_P (ClipWarpRequests, FollowTheRules)
{
    const auto& row = GetParam();
    ClipWorld world;
    juce::AudioBuffer<float> nine (9, 4800);
    nine.clear();
    const auto nineChannels = world.folder.getChildFile ("nine.wav");
    test::writeWav (nineChannels, nine, test::clipRateHz);
    ASSERT_TRUE (world.add ("t1", "c1", world.monoRamp, 0.0, 0.0, 0.0));
    ASSERT_TRUE (world.add ("t1", "c9", nineChannels, 0.0, 0.0, 0.0));
    EXPECT_EQ (row.request (world.clips), row.accepted);
    ASSERT_TRUE (world.settleWarpBuilds());
    EXPECT_EQ (world.clips.getClipWarpMode ("c1"), row.modeAfter);
    EXPECT_TRUE (world.clips.isClipWarpable ("c1")) << "a mono clip counts as two channels";
    EXPECT_FALSE (world.clips.isClipWarpable ("c9"));

    if (! row.tempoRatioAfter)
        return;
    // At tempo ratio r timeline sample a plays file sample a x r, whose ramp
    // value tells the ratio apart: from 9600 on, ratio 2 gives about 0.2,
    // ratio 1 about 0.1, ratio 0.5 about 0.05. What the stretcher needs to
    // settle plays first. Its output after the seek also depends a little on
    // what it played before (RubberBand's reset keeps some of its analysis):
    // the same seek is heard 0.012 above the ramp, or 0.021 after another
    // history, so the row allows 0.03, still far from any other ratio.
    world.prepare();
    constexpr int64_t from = 9600;
    world.play (from);
    world.clips.positionAll (from);
    world.render (ClipWorld::blockSamples * 4);
    const auto ratio = *row.tempoRatioAfter;
    const auto levels = renderMeanLevels (world, ClipWorld::blockSamples * 8,
                                          [ratio] (int64_t a) { return (int64_t) ((double) a * ratio); });
    EXPECT_NEAR (levels.heard, levels.expected, 0.03);
}

INSTANTIATE_TEST_SUITE_P (
    Rows, ClipWarpRequests,
    testing::Values (
        WarpCase { "sameModeUpdatesTheRatio",
                   [] (ClipPlayer& c) { return c.setClipWarp ("c1", true, juce::String ("tonal"), 0.5, {}, {})
                                               && c.setClipWarp ("c1", {}, juce::String ("tonal"), 2.0, {}, {}); },
                   true, "tonal", 2.0 },
        WarpCase { "newModeRebuilds",
                   [] (ClipPlayer& c) { return c.setClipWarp ("c1", true, {}, 0.5, {}, {})
                                               && c.setClipWarp ("c1", {}, juce::String ("complex"), {}, {}, {}); },
                   true, "complex" },
        WarpCase { "unknownModeIsRhythmic",
                   [] (ClipPlayer& c) { return c.setClipWarp ("c1", true, juce::String ("Tonal"), {}, 7.0, {}); },
                   true, "rhythmic" },
        WarpCase { "ratioNotAboveZeroIsIgnored",
                   [] (ClipPlayer& c) { return c.setClipWarp ("c1", true, {}, 0.0, {}, {}); }, true, "rhythmic", 1.0 },
        WarpCase { "noEnabledOnAnUnwarpedClipDisables",
                   [] (ClipPlayer& c) { return c.setClipWarp ("c1", {}, juce::String ("tonal"), 2.0, {}, {}); }, true, "" },
        WarpCase { "moreThanEightChannelsRejected",
                   [] (ClipPlayer& c) { return c.setClipWarp ("c9", true, {}, 2.0, {}, {}); }, false, "" },
        WarpCase { "unknownClip", [] (ClipPlayer& c) { return c.setClipWarp ("c7", true, {}, 2.0, {}, {}); }, false, "" }),
    test::rowName);

} // namespace
} // namespace quorvalen
