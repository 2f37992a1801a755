// A clip's scratch pattern may replay over audio made for it on a lane (a
// reversed or warped clip's window as a scratch session plays it). Until that
// audio is in the clip is silent, never playing its file in the audio's
// place; a change of what the audio depends on makes it again, silent
// meanwhile; a failure keeps it silent and is reported; taking the pattern
// off lets the file play straight again.
#include "support/BackgroundWork.h"
#include "ClipWorld.h"

#include "engine/scratch/PatternReplaySnapshot.h"

#include <gtest/gtest.h>
#include <atomic>
#include <memory>

namespace quorvalen
{
namespace
{
using test::ClipWorld;

constexpr float madeLevel = 0.3f;  // no sample of the ramp file is this on both channels at once
constexpr int takeSamples = 24000;  // half a second

/** A pull at 0.9 times normal speed over 400 ms, the crossfader open. */
std::shared_ptr<const PatternReplaySnapshot> steadyPull()
{
    return makePatternReplaySnapshot ({ 0, 400'000, 0.0, 1 }, { { 0, 0.0, true }, { 400'000, 0.2, true } },
                                      { { 0, 0.0 }, { 400'000, 0.0 } });
}

/** One clip of the ramp whose pattern's audio the test makes: a constant
    madeLevel (the negative on the right), once `release` is signalled, or a
    failure when `fails` is set. Each plan is keyed by `version`. */
class ScratchAudioWorld : public ClipWorld
{
public:
    ScratchAudioWorld()
    {
        prepare();
        EXPECT_TRUE (add ("t1", "c1", stereoRamp, 0.0, 0.0, 500.0));
        clips.setScratchAudioPlanner ([this] (const juce::String&) { return plan(); }, {});
    }

    // The jobs read this world: they end before it goes.
    ~ScratchAudioWorld()
    {
        release.signal();
        pool.removeAllJobs (true, 10000);
    }

    ScratchAudioJob plan()
    {
        ++plans;
        ScratchAudioJob job;
        job.key = "v" + juce::String (version);
        job.make = [this] (ScratchReplayAudio& made, juce::String& error, const std::function<bool()>& stopRequested)
        {
            while (! release.wait (5))
                if (stopRequested())
                    return false;
            if (fails.load())
            {
                error = "the source is gone";
                return false;
            }
            auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, 48000);
            juce::FloatVectorOperations::fill (buffer->getWritePointer (0), madeLevel, buffer->getNumSamples());
            juce::FloatVectorOperations::fill (buffer->getWritePointer (1), -madeLevel, buffer->getNumSamples());
            made = { std::move (buffer), test::clipRateHz };
            return true;
        };
        return job;
    }

    juce::AudioBuffer<float> playFromStart()
    {
        engine.getMasterClock().samplePosition = 0;
        clips.positionAll (0);
        engine.getPlaybackActivity().transportRunning = true;
        return render (takeSamples);
    }

    /** Mid-pattern, past the edge ramps and the gate's opening. */
    static float middleOf (const juce::AudioBuffer<float>& take, int channel) { return take.getSample (channel, 9600); }

    int version = 1;
    int plans = 0;
    std::atomic<bool> fails { false };
    juce::WaitableEvent release { true };
};

TEST (ClipScratchAudio, IsSilentUntilThePatternsAudioIsInAndThenReplaysOverIt)
{
    ScratchAudioWorld world;
    ASSERT_TRUE (world.clips.setClipScratchPattern ("c1", steadyPull()));
    EXPECT_TRUE (world.clips.hasWarpBuildsPending());
    EXPECT_FALSE (world.clips.awaitWarpBuilds (0));
    EXPECT_EQ (world.playFromStart().getMagnitude (0, takeSamples), 0.0f) << "the file played in the audio's place";

    world.release.signal();
    ASSERT_TRUE (world.clips.awaitWarpBuilds (test::backgroundWorkWaitMs));
    const auto take = world.playFromStart();
    EXPECT_NEAR (ScratchAudioWorld::middleOf (take, 0), madeLevel, 1.0e-3f);
    EXPECT_NEAR (ScratchAudioWorld::middleOf (take, 1), -madeLevel, 1.0e-3f);
    EXPECT_FALSE (world.clips.hasWarpBuildsPending());
}

TEST (ClipScratchAudio, ReversingTheClipMakesItsAudioAgainSilentMeanwhile)
{
    ScratchAudioWorld world;
    ASSERT_TRUE (world.clips.setClipScratchPattern ("c1", steadyPull()));
    world.release.signal();
    ASSERT_TRUE (world.clips.awaitWarpBuilds (test::backgroundWorkWaitMs));

    // The same plan again (a pattern applied twice) makes nothing.
    ASSERT_TRUE (world.clips.setClipScratchPattern ("c1", steadyPull()));
    EXPECT_FALSE (world.clips.hasWarpBuildsPending());

    world.release.reset();
    ++world.version;
    ASSERT_TRUE (world.clips.setClipReversed ("c1", true));
    EXPECT_TRUE (world.clips.hasWarpBuildsPending());
    EXPECT_EQ (world.playFromStart().getMagnitude (0, takeSamples), 0.0f) << "audio of the clip as it was played meanwhile";

    world.release.signal();
    ASSERT_TRUE (world.clips.awaitWarpBuilds (test::backgroundWorkWaitMs));
    EXPECT_NEAR (ScratchAudioWorld::middleOf (world.playFromStart(), 0), madeLevel, 1.0e-3f);
}

TEST (ClipScratchAudio, AFailureKeepsTheClipSilentAndIsReported)
{
    ScratchAudioWorld world;
    world.fails = true;
    world.release.signal();
    ASSERT_TRUE (world.clips.setClipScratchPattern ("c1", steadyPull()));
    EXPECT_FALSE (world.clips.awaitWarpBuilds (test::backgroundWorkWaitMs));
    EXPECT_FALSE (world.clips.hasWarpBuildsPending());
    const auto failures = world.clips.getScratchAudioFailures();
    ASSERT_EQ (failures.size(), 1u);
    EXPECT_EQ (failures.front().clipId, "c1");
    EXPECT_EQ (failures.front().reason, "the source is gone");
    EXPECT_EQ (world.playFromStart().getMagnitude (0, takeSamples), 0.0f) << "the file played in the audio's place";

    // The same plan is tried again once asked: the failure may have passed.
    world.fails = false;
    ASSERT_TRUE (world.clips.setClipScratchPattern ("c1", steadyPull()));
    ASSERT_TRUE (world.clips.awaitWarpBuilds (test::backgroundWorkWaitMs));
    EXPECT_TRUE (world.clips.getScratchAudioFailures().empty());
}

TEST (ClipScratchAudio, TakingThePatternOffDropsItsAudioAndPlaysTheFile)
{
    ScratchAudioWorld world;
    ASSERT_TRUE (world.clips.setClipScratchPattern ("c1", steadyPull()));
    ASSERT_TRUE (world.clips.hasWarpBuildsPending());
    ASSERT_TRUE (world.clips.setClipScratchPattern ("c1", nullptr));
    EXPECT_FALSE (world.clips.hasWarpBuildsPending()) << "the job for the pattern taken off is still awaited";
    EXPECT_TRUE (world.clips.awaitWarpBuilds (0));

    const auto take = world.playFromStart();
    EXPECT_NEAR (take.getSample (0, 9600), test::rampValue (9600), 1.0e-6f);
    EXPECT_NEAR (take.getSample (1, 9600), -test::rampValue (9600), 1.0e-6f);
}

} // namespace
} // namespace quorvalen
