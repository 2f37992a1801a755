// A warp mode change builds its stretcher on the pool: the clip plays on with
// the stretcher it has until the new one is swapped in, the last of several
// quick changes is the one that stays, and a build that outlives its clip or
// its player is dropped without touching either.
#include "ClipWorld.h"
#include "support/ParamNames.h"
#include "support/PoolBlocker.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <ostream>

namespace quorvalen
{
namespace
{
using test::ClipWorld;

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
    ASSERT_TRUE (world.clips.primeClipSources (5000));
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
    const auto changedAt = world.engine.getMasterClock().samplePosition.load();
    const int n = ClipWorld::blockSamples * 8;
    const auto take = world.render (n);
    double heard = 0.0, expected = 0.0;
    for (int i = 0; i < n; ++i)
    {
        heard += take.getSample (0, i);
        expected += test::rampValue ((changedAt + i) / 2);
    }
    EXPECT_NEAR (heard / n, expected / n, 0.025);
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

} // namespace
} // namespace quorvalen
