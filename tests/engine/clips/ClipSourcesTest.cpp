// Clip sources in the clip player: each clip's file region reaches the output
// at its place on the timeline, sample for sample, and clips switched on
// during playback line up with the clock without touching the play gate.
#include "support/BackgroundWork.h"
#include "ClipWorld.h"
#include "engine/AudioFileReader.h"
#include "engine/ReadAheadSource.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <cmath>
#include <functional>

namespace quorvalen
{
namespace
{
using test::ClipWorld;
using test::rampValue;

// A ramp step is 1 / 96000: an output one file sample off misses by far more.
constexpr float tolerance = 1.0e-6f;
// The offset source's de-click ramps reach this far into a region from each edge.
constexpr int64_t edgeSamples = 32;

/** Timeline sample a of a region [start, start + length) reading from inPoint, away from its edges. */
struct Region
{
    int64_t start, inPoint, length;

    bool coversInterior (int64_t a) const { return a >= start + edgeSamples && a < start + length - edgeSamples; }
    bool isOutside (int64_t a) const { return a < start || a >= start + length; }
    float leftAt (int64_t a) const { return rampValue (inPoint + a - start); }
};

/** Every sample of the take (timeline samples from takeStart on) inside a
    region's interior is its ramp value, every sample outside all regions is
    silence. Reports the first mismatch only. */
void expectRegions (const juce::AudioBuffer<float>& take, int64_t takeStart, std::initializer_list<Region> regions,
                    float rightSign = -1.0f)
{
    for (int i = 0; i < take.getNumSamples(); ++i)
    {
        const auto a = takeStart + i;
        bool outside = true;
        for (const auto& region : regions)
        {
            outside = outside && region.isOutside (a);
            if (region.coversInterior (a))
            {
                ASSERT_NEAR (take.getSample (0, i), region.leftAt (a), tolerance) << "left at timeline sample " << a;
                ASSERT_NEAR (take.getSample (1, i), rightSign * region.leftAt (a), tolerance)
                    << "right at timeline sample " << a;
            }
        }
        if (outside)
        {
            ASSERT_EQ (take.getSample (0, i), 0.0f) << "left at timeline sample " << a;
            ASSERT_EQ (take.getSample (1, i), 0.0f) << "right at timeline sample " << a;
        }
    }
}

//==============================================================================
TEST (ClipPlayerClips, PlayFromTheirFilesInTime)
{
    ClipWorld world;
    world.prepare();
    // 100 ms = 4800 samples. The second clip plays to the end of the file.
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 100.0, 0.0, 50.0));
    ASSERT_TRUE (world.add ("t1", "c2", world.stereoRamp, 200.0, 500.0, 0.0));
    EXPECT_TRUE (world.engine.getPlaybackActivity().hasClips.load());
    EXPECT_DOUBLE_EQ (world.clips.getClipSourceLengthMs ("c1"), 1000.0);

    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    const auto take = world.render (36000);
    expectRegions (take, 0, { Region { 4800, 0, 2400 }, Region { 9600, 24000, 24000 } });
    EXPECT_EQ (world.clips.getClipStarvationCount ("c1"), 0u);
}

TEST (ClipPlayerClips, MonoPlaysOnTwoChannels)
{
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "c1", world.monoRamp, 0.0, 0.0, 0.0));
    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    expectRegions (world.render (4800), 0, { Region { 0, 0, test::rampSamples } }, 1.0f);
}

TEST (ClipPlayerClips, ReAddReplaces)
{
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0));
    ASSERT_TRUE (world.add ("t2", "c1", world.stereoRamp, 50.0, 100.0, 20.0));
    EXPECT_EQ (world.clips.getNumClips(), 1u);

    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    expectRegions (world.render (4800), 0, { Region { 2400, 4800, 960 } });
}

/** A file of a few kilobytes whose header claims about 2^31 frames (12 hours at 48 kHz). */
struct OverclaimCase
{
    const char* name;
    bool flac;
    int channels;
    double mostSamplesPerByte;  // of what the format can store in a byte of file
    std::function<void (juce::MemoryBlock&)> claim;
    bool claimCounts;  // a PCM header's length is a claim; a compressed one's only an estimate
    friend void PrintTo (const OverclaimCase& c, std::ostream* os) { *os << c.name; }
};

class ClipPlayerOverclaimingHeader : public testing::TestWithParam<OverclaimCase> {};

// The clip is as long as the file can hold (a clip added without a duration
// plays all of it): the ramp really there, and at most what the file's bytes
// can store, never the hours the header claims. Where the header's length
// counts, the clip is said to miss the audio its file lacks.
TEST_P (ClipPlayerOverclaimingHeader, MakesAClipAsLongAsTheFileCanHold)
{
    const auto& row = GetParam();
    ClipWorld world;
    constexpr int realSamples = 1000;
    juce::AudioBuffer<float> ramp (row.channels, realSamples);
    for (int k = 0; k < realSamples; ++k)
        for (int c = 0; c < row.channels; ++c)
            ramp.setSample (c, k, c == 0 ? rampValue (k) : -rampValue (k));

    const auto file = world.folder.getChildFile (row.flac ? "lying.flac" : "lying.wav");
    if (row.flac)
        test::writeFlac (file, ramp, test::clipRateHz);
    else
        test::writeWav (file, ramp, test::clipRateHz, 16);
    test::patchFile (file, row.claim);
    ASSERT_LT (file.getSize(), 4096);

    ASSERT_TRUE (world.add ("t1", "c1", file, 0.0, 0.0, 0.0));
    const auto lengthSamples = world.clips.getClipSourceLengthMs ("c1") * test::clipRateHz / 1000.0;
    EXPECT_GE (lengthSamples, realSamples - 0.5);
    EXPECT_LE (lengthSamples, (double) file.getSize() * row.mostSamplesPerByte + 0.5);
    EXPECT_EQ (world.clips.describeAudioMissingFromFile ("c1").isNotEmpty(), row.claimCounts)
        << world.clips.describeAudioMissingFromFile ("c1");
}

INSTANTIATE_TEST_SUITE_P (
    Files, ClipPlayerOverclaimingHeader,
    testing::Values (
        OverclaimCase { "MonoWav", false, 1, 0.5,
                        [] (juce::MemoryBlock& b) { test::claimWavDataBytes (b, test::largestWavDataBytes); }, true },
        OverclaimCase { "StereoFlac", true, 2, (double) maxCompressedSamplesPerByte,
                        [] (juce::MemoryBlock& b) { test::claimFlacSamples (b, test::twoToThe31Samples); }, false }),
    test::rowName);

struct RejectionCase
{
    const char* name;
    juce::String trackId;
    std::function<juce::File (const ClipWorld&)> file;
    juce::String errorStart;
    friend void PrintTo (const RejectionCase& c, std::ostream* os) { *os << c.name; }
};

class ClipPlayerAddRejections : public testing::TestWithParam<RejectionCase> {};

TEST_P (ClipPlayerAddRejections, ReturnFalseWithTheReason)
{
    const auto& row = GetParam();
    ClipWorld world;
    world.folder.getChildFile ("noise.wav").replaceWithText ("this is not audio");

    juce::String error;
    EXPECT_FALSE (world.clips.addClip (row.trackId, "c1", row.file (world), 0.0, 0.0, 0.0, 1.0f, &error));
    EXPECT_TRUE (error.startsWith (row.errorStart)) << error;
    EXPECT_FALSE (world.clips.hasClip ("c1"));
    EXPECT_FALSE (world.engine.getPlaybackActivity().hasClips.load());
}

INSTANTIATE_TEST_SUITE_P (
    Rows, ClipPlayerAddRejections,
    testing::Values (
        RejectionCase { "missingFile", "t1", [] (const ClipWorld& w) { return w.folder.getChildFile ("none.wav"); },
                        "file does not exist: " },
        RejectionCase { "unreadable", "t1", [] (const ClipWorld& w) { return w.folder.getChildFile ("noise.wav"); },
                        "createReaderFor returned null (ext=.wav, size=17 bytes, registered=[" },
        RejectionCase { "emptyTrackId", "", [] (const ClipWorld& w) { return w.stereoRamp; },
                        "addClip requires non-empty trackId" }),
    test::rowName);

TEST (ClipPlayerClips, MovingToItsOwnTrackChangesNothingAndTheLastClipForgetsTheTrack)
{
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0, 0.0f));
    EXPECT_FALSE (world.clips.isTrackAudible ("t1")) << "a clip added at gain 0 records its track as not audible";

    EXPECT_TRUE (world.clips.moveClipToTrack ("c1", "t1"));
    EXPECT_FALSE (world.clips.isTrackAudible ("t1"));
    EXPECT_FALSE (world.clips.moveClipToTrack ("c9", "t1"));
    EXPECT_FALSE (world.clips.moveClipToTrack ("c1", ""));

    EXPECT_TRUE (world.clips.removeClip ("c1"));
    EXPECT_FALSE (world.clips.removeClip ("c1"));
    EXPECT_TRUE (world.clips.isTrackAudible ("t1")) << "a track without clips forgets its state";
    EXPECT_FALSE (world.engine.getPlaybackActivity().hasClips.load());
}

TEST (ClipPlayerClips, RemovedChainOutlivesTheBlocksAndSlicesThatReachIt)
{
    ClipWorld world;
    world.prepare();
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0));
    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    world.render (640);

    const auto retiredBefore = world.engine.getReadAheadScheduler().getRetiredCount();
    ASSERT_TRUE (world.clips.removeClip ("c1"));
    EXPECT_GT (world.engine.getReadAheadScheduler().getRetiredCount(), retiredBefore);
    // Whatever collects first, the chain is freed once both have let go;
    // a free before that is a use after free the sanitizer reports.
    world.render (640);
    world.engine.reclaimRetiredState();
    world.render (640);
    world.engine.reclaimRetiredState();
    EXPECT_TRUE (world.render (640).getMagnitude (0, 640) == 0.0f);
}

//==============================================================================
// Switched on during playback.

TEST (ClipPlayerPlaying, AddedClipJoinsAlignedWithoutTouchingTheGate)
{
    ClipWorld world;
    world.prepare();
    auto& activity = world.engine.getPlaybackActivity();
    auto& clock = world.engine.getMasterClock();
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0));
    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    world.render (ClipWorld::blockSamples * 10);

    // A clip added while playing buffers first and then joins at a block
    // start, aligned with the ramp: every block is the first clip alone or
    // both, and the add itself waits for nothing.
    const auto addStartedMs = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (world.add ("t2", "c2", world.stereoRamp, 0.0, 0.0, 0.0));
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - addStartedMs, 100.0) << "the add waited for its priming";
    EXPECT_TRUE (activity.transportRunning.load());
    const auto matches = [] (const juce::AudioBuffer<float>& block, int64_t from, float times)
    {
        for (int i = 0; i < block.getNumSamples(); ++i)
            if (std::abs (block.getSample (0, i) - times * rampValue (from + i)) > tolerance)
                return false;
        return true;
    };
    bool joined = false;
    for (int block = 0; block < 400 && ! joined; ++block)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        const auto from = clock.samplePosition.load();
        const auto rendered = world.render (ClipWorld::blockSamples);
        joined = matches (rendered, from, 2.0f);
        ASSERT_TRUE (joined || matches (rendered, from, 1.0f)) << "block " << block << " at " << from;
    }
    ASSERT_TRUE (joined) << "the added clip never joined";
    const auto joinedAt = clock.samplePosition.load();
    EXPECT_TRUE (matches (world.render (ClipWorld::blockSamples * 4), joinedAt, 2.0f));
    EXPECT_EQ (world.clips.getClipStarvationCount ("c2"), 0u);

    // A fade to a pause is in progress: adding a clip leaves it running.
    clock.gateTarget = 0.0f;
    world.render (ClipWorld::blockSamples);
    ASSERT_FALSE (clock.gateFadeComplete.load());
    ASSERT_TRUE (world.add ("t3", "c3", world.stereoRamp, 0.0, 0.0, 0.0));
    EXPECT_TRUE (activity.transportRunning.load());
    EXPECT_EQ (clock.gateTarget.load(), 0.0f);
    world.render (MasterClockSource::gateFadeSamples);
    EXPECT_TRUE (clock.gateFadeComplete.load()) << "the fade reached silence";
}

struct AlignmentCase
{
    const char* name;
    // Runs during playback; afterwards clip "cR" plays on track "tR" (panned right).
    std::function<void (ClipWorld&)> operation;
    bool clipStartsOnRightTrack;
    bool rightTrackStartsMuted;
    friend void PrintTo (const AlignmentCase& c, std::ostream* os) { *os << c.name; }
};

class ClipPlayerAlignment : public testing::TestWithParam<AlignmentCase> {};

TEST_P (ClipPlayerAlignment, SwitchedOnClipMatchesTheOneAlreadyPlaying)
{
    const auto& row = GetParam();
    ClipWorld world;
    world.prepare();
    world.pan ("tL", -1.0f);
    world.pan ("tR", 1.0f);
    // The same mono ramp on both sides: left and right are equal sample for
    // sample exactly when the two clips play the same file position.
    ASSERT_TRUE (world.add ("tL", "cL", world.monoRamp, 0.0, 0.0, 0.0));
    // A clip that sounds only at 10 s keeps track "tR" in the graph with its
    // pan settled (a track new to the graph glides in from the centre).
    const float rightGain = row.rightTrackStartsMuted ? 0.0f : 1.0f;
    ASSERT_TRUE (world.add ("tR", "keeper", world.monoRamp, 10000.0, 0.0, 0.0, rightGain));
    ASSERT_TRUE (world.add (row.clipStartsOnRightTrack ? "tR" : "tL", "cR", world.monoRamp, 0.0, 0.0, 0.0,
                            rightGain));
    ASSERT_TRUE (world.clips.primeClipSources (test::backgroundWorkWaitMs));
    world.play();
    world.render (ClipWorld::blockSamples * 20);

    row.operation (world);
    // A track switched on glides its pan in over its first block; a clip
    // switched on late (or early) stays off by the same amount in every block.
    world.render (ClipWorld::blockSamples);
    const auto take = world.render (ClipWorld::blockSamples * 20);
    EXPECT_GT (take.getMagnitude (1, 0, take.getNumSamples()), 0.01f) << "the right side plays";
    for (int i = 0; i < take.getNumSamples(); ++i)
        ASSERT_NEAR (take.getSample (0, i), take.getSample (1, i), tolerance) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P (
    Rows, ClipPlayerAlignment,
    testing::Values (AlignmentCase { "unmute",
                                     [] (ClipWorld& w)
                                     {
                                         // Added at the muted track's gain 0; the project restores the clip's own.
                                         w.clips.setClipGain ("cR", 1.0f);
                                         w.clips.setTrackAudible ("tR", true);
                                     },
                                     true, true },
                     AlignmentCase { "moveToOtherTrack", [] (ClipWorld& w) { ASSERT_TRUE (w.clips.moveClipToTrack ("cR", "tR")); },
                                     false, false },
                     AlignmentCase { "moveToMutedTrack",
                                     [] (ClipWorld& w)
                                     {
                                         w.clips.setTrackAudible ("tR", false);
                                         w.render (ClipWorld::blockSamples);  // the track ramps out
                                         w.clips.completePendingDeactivations();
                                         ASSERT_TRUE (w.clips.moveClipToTrack ("cR", "tR"));
                                         EXPECT_EQ (w.render (ClipWorld::blockSamples * 4).getMagnitude (1, 0, ClipWorld::blockSamples * 4), 0.0f);
                                         w.clips.setTrackAudible ("tR", true);
                                     },
                                     false, false }),
    test::rowName);

TEST (ClipPlayerPlaying, MutedTrackIsNotPrimedUntilAudible)
{
    ClipWorld world;
    world.prepare();
    world.play();
    ASSERT_TRUE (world.add ("t1", "c1", world.stereoRamp, 0.0, 0.0, 0.0, 0.0f));
    EXPECT_EQ (world.render (ClipWorld::blockSamples * 8).getMagnitude (0, ClipWorld::blockSamples * 8), 0.0f);

    const auto unmutedAt = world.engine.getMasterClock().samplePosition.load();
    world.clips.setClipGain ("c1", 1.0f);
    world.clips.setTrackAudible ("t1", true);
    expectRegions (world.render (ClipWorld::blockSamples * 8), unmutedAt, { Region { 0, 0, test::rampSamples } });
}

} // namespace
} // namespace quorvalen
