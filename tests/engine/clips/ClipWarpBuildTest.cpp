// Warp stretchers are built on the pool. A mode change plays on with the
// stretcher the clip has until the new one is swapped in, the last of several
// quick changes is the one that stays, and a build that outlives its clip or
// its player is dropped without touching either. A clip switched to warp is
// silent until its first stretcher is in, which gets the tempo and pitch
// asked for meanwhile; switched off before, it plays plain.
#include "support/BackgroundWork.h"
#include "ClipWorld.h"
#include "support/ParamNames.h"
#include "support/PoolBlocker.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>

namespace quorvalen
{
namespace
{
using test::ClipWorld;
using test::rampValue;
using test::renderMeanLevels;

/** A world with one warped clip ("c1", rhythmic at half speed) whose pool
    thread can be held, so requests made meanwhile meet before any build. */
class WarpBuildWorld : public ClipWorld
{
public:
    WarpBuildWorld()
    {
        prepare();
        EXPECT_TRUE (add ("t1", "c1", stereoRamp, 0.0, 0.0, 0.0));
        EXPECT_TRUE (clips.setClipWarp ("c1", true, juce::String ("rhythmic"), 0.5, {}, {}));
        EXPECT_TRUE (settleWarpBuilds());
    }

    // The blocker waits on `release`, which goes before the pool does.
    ~WarpBuildWorld()
    {
        release.signal();
        pool.removeAllJobs (true, 10000);
    }

    void holdPool() { pool.addJob (new test::PoolBlocker (release), true); }
    void releasePool() { release.signal(); }

    juce::WaitableEvent release { true };
};

float peakOf (const juce::AudioBuffer<float>& take)
{
    return take.getMagnitude (0, 0, take.getNumSamples());
}

TEST (ClipWarpModeChange, PlaysOnWithTheOldStretcherUntilThePoolHasBuiltTheNewOne)
{
    WarpBuildWorld world;
    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    world.render (ClipWorld::blockSamples * 8);

    world.holdPool();
    ASSERT_TRUE (world.clips.setClipWarp ("c1", {}, juce::String ("tonal"), 0.8, {}, {}));

    // Nothing was built on this thread: with the pool held, the clip still
    // has its old stretcher however long the message loop runs, and plays it
    // at the new tempo once what it buffered before has played.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    EXPECT_EQ (world.clips.getClipWarpMode ("c1"), "rhythmic");
    EXPECT_TRUE (world.clips.hasWarpBuildsPending());
    world.render (ClipPlayer::warpChangeLatencySamples);
    EXPECT_GT (peakOf (world.render (ClipWorld::blockSamples * 16)), 0.01f) << "the clip went silent while waiting";

    world.releasePool();
    ASSERT_TRUE (world.settleWarpBuilds());
    EXPECT_EQ (world.clips.getClipWarpMode ("c1"), "tonal");
    EXPECT_FALSE (world.clips.hasWarpBuildsPending());
    EXPECT_GT (peakOf (world.render (ClipWorld::blockSamples * 16)), 0.01f) << "the new stretcher plays nothing";
}

TEST (ClipWarpModeChange, KeepsTheClipsTempo)
{
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0));
    ASSERT_TRUE (world.clips.setClipWarp ("c1", true, juce::String ("tonal"), 0.5, {}, {}));
    constexpr int64_t from = 24000;
    world.play (from);
    world.clips.positionAll (from);
    world.render (ClipWorld::blockSamples * 4);

    // The ramp is close to a constant, which the faster engine's short window
    // follows well: the rhythmic mode is the one to measure the tempo with.
    ASSERT_TRUE (world.clips.setClipWarp ("c1", {}, juce::String ("rhythmic"), {}, {}, {}));
    ASSERT_TRUE (world.settleWarpBuilds());
    ASSERT_EQ (world.clips.getClipWarpMode ("c1"), "rhythmic");
    // What the old stretcher had buffered plays first.
    world.render (ClipPlayer::warpChangeLatencySamples);

    // Still half speed: timeline sample a plays file sample a / 2, whose ramp
    // value is half of what a stretcher back at tempo 1 would give here.
    const auto levels = renderMeanLevels (world, ClipWorld::blockSamples * 8, [] (int64_t a) { return a / 2; });
    EXPECT_NEAR (levels.heard, levels.expected, 0.025);
}

struct QuickChangesCase
{
    const char* name;
    std::function<void (ClipPlayer&)> changes;  // made while the pool is held
    juce::String modeAfter;                     // empty: not warped
    friend void PrintTo (const QuickChangesCase& c, std::ostream* os) { *os << c.name; }
};

class ClipWarpQuickChanges : public testing::TestWithParam<QuickChangesCase> {};

TEST_P (ClipWarpQuickChanges, EndWithTheLastRequest)
{
    const auto& row = GetParam();
    WarpBuildWorld world;
    world.holdPool();
    row.changes (world.clips);
    world.releasePool();

    // Every build runs in order once released; the stale ones report back too
    // and must be dropped, not swapped in over the last request.
    ASSERT_TRUE (world.settleWarpBuilds());
    EXPECT_EQ (world.clips.getClipWarpMode ("c1"), row.modeAfter);
    EXPECT_FALSE (world.clips.hasWarpBuildsPending());
}

const auto toMode = [] (const char* mode)
{ return [mode] (ClipPlayer& c) { ASSERT_TRUE (c.setClipWarp ("c1", {}, juce::String (mode), {}, {}, {})); }; };

INSTANTIATE_TEST_SUITE_P (
    Rows, ClipWarpQuickChanges,
    testing::Values (
        QuickChangesCase { "lastOfThreeBuilds",
                           [] (ClipPlayer& c) { toMode ("tonal") (c); toMode ("complex") (c); toMode ("tonal") (c); },
                           "tonal" },
        QuickChangesCase { "backToTheModeInUse", [] (ClipPlayer& c) { toMode ("tonal") (c); toMode ("rhythmic") (c); },
                           "rhythmic" },
        QuickChangesCase { "tempoAndPitchAloneWhileAnotherModeBuilds",
                           [] (ClipPlayer& c)
                           {
                               toMode ("tonal") (c);
                               ASSERT_TRUE (c.setClipWarp ("c1", {}, {}, 0.75, {}, {}));
                               ASSERT_TRUE (c.setClipWarp ("c1", true, {}, {}, 3.0, {}));
                           },
                           "tonal" },
        QuickChangesCase { "switchedOffWhileBuilding",
                           [] (ClipPlayer& c) { toMode ("tonal") (c); ASSERT_TRUE (c.setClipWarp ("c1", false, {}, {}, {}, {})); },
                           "" },
        QuickChangesCase { "switchedOffAndOnWhileBuilding",
                           [] (ClipPlayer& c)
                           {
                               toMode ("tonal") (c);
                               ASSERT_TRUE (c.setClipWarp ("c1", false, {}, {}, {}, {}));
                               ASSERT_TRUE (c.setClipWarp ("c1", true, juce::String ("complex"), {}, {}, {}));
                           },
                           "complex" }),
    test::rowName);

TEST (ClipWarpModeChange, ABuildOutlivingItsClipOrItsPlayerIsDropped)
{
    WarpBuildWorld world;
    world.holdPool();

    // The clip goes, and one of the same id comes, while its build waits.
    ASSERT_TRUE (world.clips.setClipWarp ("c1", {}, juce::String ("tonal"), {}, {}, {}));
    ASSERT_TRUE (world.clips.removeClip ("c1"));
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0));

    // A second player on the same engine is destroyed while its build waits.
    auto other = std::make_unique<ClipPlayer> (world.engine.getGraph(), world.engine.getMasterClock(),
                                               world.engine.getPlaybackActivity(), world.engine.getReadAheadScheduler(),
                                               world.pool, world.engine.getFormatManager(),
                                               [&world] (const juce::File& file) { return world.engine.createReaderFor (file); });
    ASSERT_TRUE (other->addClip ("t2", "o1", world.stereoRamp, 0.0, 0.0, 0.0, 1.0f));
    ASSERT_TRUE (other->setClipWarp ("o1", true, juce::String ("rhythmic"), {}, {}, {}));
    ASSERT_TRUE (other->setClipWarp ("o1", {}, juce::String ("complex"), {}, {}, {}));
    other.reset();

    world.releasePool();
    ASSERT_TRUE (world.settleWarpBuilds());
    EXPECT_EQ (world.clips.getClipWarpMode ("c1"), "") << "a stale build warped the clip that took the id";
}

//==============================================================================
// Switching warp on.

/** A world with one plain clip ("c1", the ramp) and a pool that can be held. */
class WarpOnWorld : public ClipWorld
{
public:
    WarpOnWorld()
    {
        prepare();
        EXPECT_TRUE (add ("t1", "c1", stereoRamp, 0.0, 0.0, 0.0));
    }

    ~WarpOnWorld()
    {
        release.signal();
        pool.removeAllJobs (true, 10000);
    }

    void holdPool() { pool.addJob (new test::PoolBlocker (release), true); }

    /** Blocks pulled as a device would, without waiting for any priming:
        what the read-ahead holds by now is what plays. */
    juce::AudioBuffer<float> pull (int blocks)
    {
        juce::AudioBuffer<float> take (2, blocks * blockSamples);
        take.clear();
        for (int b = 0; b < blocks; ++b)
        {
            juce::AudioSourceChannelInfo info (&take, b * blockSamples, blockSamples);
            engine.getOutputSource().getNextAudioBlock (info);
        }
        return take;
    }

    juce::WaitableEvent release { true };
};

TEST (ClipWarpSwitchedOn, IsSilentUntilItsStretcherIsInThenPlaysWarped)
{
    WarpOnWorld world;
    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    ASSERT_GT (peakOf (world.render (ClipWorld::blockSamples * 8)), 0.001f);

    world.holdPool();
    ASSERT_TRUE (world.clips.setClipWarp ("c1", true, juce::String ("rhythmic"), 0.5, {}, {}));
    EXPECT_EQ (world.clips.getClipWarpMode ("c1"), "rhythmic") << "warp is on, as the document says";
    EXPECT_TRUE (world.clips.hasWarpBuildsPending());

    // However long the read-ahead has had to fill, nothing of the file at
    // its own tempo is heard while the stretcher is not there.
    juce::Thread::sleep (150);
    EXPECT_EQ (peakOf (world.pull (16)), 0.0f) << "the clip played unwarped while its stretcher was built";

    world.release.signal();
    ASSERT_TRUE (world.settleWarpBuilds());
    EXPECT_FALSE (world.clips.hasWarpBuildsPending());

    // Half speed: timeline sample a plays file sample a / 2.
    world.render (ClipWorld::blockSamples * 4);
    const auto levels = renderMeanLevels (world, ClipWorld::blockSamples * 8, [] (int64_t a) { return a / 2; });
    EXPECT_NEAR (levels.heard, levels.expected, 0.025) << "not at the clip's tempo";
}

TEST (ClipWarpSwitchedOn, GetsTheTempoAndPitchAskedForWhileItsStretcherWasBuilt)
{
    WarpOnWorld world;
    // 440 Hz for 200 ms.
    constexpr double toneHz = 440.0;
    juce::AudioBuffer<float> tone (2, (int) (0.2 * test::clipRateHz));
    for (int i = 0; i < tone.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            tone.setSample (channel, i, 0.4f * (float) std::sin (juce::MathConstants<double>::twoPi * toneHz * i / test::clipRateHz));
    const auto file = world.folder.getChildFile ("tone.wav");
    test::writeWav (file, tone, test::clipRateHz);
    ASSERT_TRUE (world.add ("t2", "tone", file, 0.0, 0.0, 0.0));

    world.holdPool();
    ASSERT_TRUE (world.clips.setClipWarp ("tone", true, juce::String ("tonal"), {}, {}, {}));
    ASSERT_TRUE (world.clips.setClipWarp ("tone", {}, {}, 0.5, 12.0, {}));
    ASSERT_TRUE (world.clips.removeClip ("c1"));
    world.release.signal();
    world.play();
    const auto take = world.render ((int) (0.6 * test::clipRateHz));

    // Twice as long (400 ms) and an octave up.
    int lastAudible = 0, rising = 0;
    for (int i = 1; i < take.getNumSamples(); ++i)
    {
        if (std::abs (take.getSample (0, i)) > 0.01f)
            lastAudible = i;
        if (i >= 4800 && i < 14400 && take.getSample (0, i - 1) < 0.0f && take.getSample (0, i) >= 0.0f)
            ++rising;
    }
    EXPECT_NEAR (lastAudible * 1000.0 / test::clipRateHz, 400.0, 25.0) << "the tempo ratio was lost";
    EXPECT_NEAR (rising * 5.0, 2.0 * toneHz, 0.1 * toneHz) << "the pitch was lost";  // 200 ms counted
}

TEST (ClipWarpSwitchedOn, AndOffBeforeItsStretcherIsInPlaysPlainAndDropsTheBuild)
{
    WarpOnWorld world;
    world.holdPool();
    ASSERT_TRUE (world.clips.setClipWarp ("c1", true, juce::String ("rhythmic"), 0.5, {}, {}));
    ASSERT_TRUE (world.clips.setClipWarp ("c1", false, {}, {}, {}, {}));
    EXPECT_FALSE (world.clips.hasWarpBuildsPending());
    world.release.signal();
    ASSERT_TRUE (world.settleWarpBuilds());
    EXPECT_EQ (world.clips.getClipWarpMode ("c1"), "") << "the late build warped the clip";

    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    const auto take = world.render (ClipWorld::blockSamples * 16);
    // After the region's de-click ramp.
    for (int i = ClipWorld::blockSamples; i < take.getNumSamples(); ++i)
        ASSERT_NEAR (take.getSample (0, i), rampValue (i), 1.0e-6f) << "timeline sample " << i;
}

} // namespace
} // namespace quorvalen
