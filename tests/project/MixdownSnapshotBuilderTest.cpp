/*
 * Checks how a project is turned into the plain snapshot a mixdown works from. Each test starts
 * from the same three-track project, changes it, builds a snapshot with fixed stop settings and
 * compares the copied fields, what was left out, or the log lines written meanwhile. The last test
 * reads the same project in small steps through MixdownSnapshotReader and expects the tracks and
 * clips that the one-call build gives.
 */
#include "project/MixdownSnapshotBuilder.h"

#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "ProjectTestSupport.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
using test::curvePoint;

// The values all differ, so a field filled from the wrong setting shows up. The tests read 0.8 and
// 2.5 back as the brake's length and curve, and 3.5 as the backspin's curve.
const SnapshotStopSettings engineStops { 0.8, 2.5, 1.2, 7.0, 3.5 };

/** Three tracks of one clip each over two library items, at 96 kHz. */
class MixdownSnapshots : public testing::Test
{
protected:
    // Only "loop" gets a playback file, so the two items cover both choices of path: the playback
    // file for c1, the source file for c2 and c3.
    void SetUp() override
    {
        project.setTargetSampleRate (96000);
        project.setBpm (128.0);
        LibraryItemRecord record;
        record.itemId = "loop";
        record.filePath = "/music/loop.wav";
        record.fileName = "loop.wav";
        record.durationMs = 8000;
        record.sampleRateHz = 48000;
        record.channelCount = 2;
        record.playbackFilePath = "/cache/loop.wav";
        record.kind = "source";
        project.upsertLibraryItem (record);
        LibraryItemRecord another;
        another.itemId = "kick";
        another.filePath = "/music/kick.wav";
        another.fileName = "kick.wav";
        another.durationMs = 500;
        another.sampleRateHz = 44100;
        another.channelCount = 1;
        another.kind = "sample";
        project.upsertLibraryItem (another);
        for (const auto* id : { "t1", "t2", "t3" })
            project.addTrack (id, 0);
        // The numbers after the item id are the offset, the duration and the in point: c1 starts
        // at 1000 ms, lasts 4000 ms and begins 500 ms into its file.
        project.addClip ("t1", "c1", "loop", 1000, 4000, 500, 0);
        project.addClip ("t2", "c2", "kick", 0, 500, 0, 0);
        project.addClip ("t3", "c3", "kick", 200, 500, 0, 0);
    }

    // Looks a track up by id, since silent tracks are left out and an index need not match the
    // project's. The pointer goes into the snapshot's own vector, so the snapshot must outlive it;
    // null means the track is not there.
    static const MixdownTrackSnapshot* trackOf (const MixdownSnapshot& snapshot, const juce::String& id)
    {
        for (const auto& track : snapshot.tracks)
            if (track.id == id)
                return &track;
        return nullptr;
    }

    ProjectState project;
};

TEST_F (MixdownSnapshots, CopiesTheMasterAndEveryAudibleTracksClips)
{
    // Only c1 gets a brake. c2 stays untouched and shows below that a brake that is off has length
    // 0 but keeps its curve.
    project.setClipBrake ("c1", true);
    project.setClipWarp ("c1", true, juce::String ("tonal"), 2.0, false, 3.0, {}, true);
    const auto snapshot = buildMixdownSnapshot (project, engineStops);

    EXPECT_EQ (snapshot.sampleRate, 44100) << "a target rate other than 44.1 or 48 kHz";
    EXPECT_EQ (snapshot.bpm, 128.0);
    ASSERT_EQ (snapshot.tracks.size(), 3u);
    // The checked at() throws when the track has no clip, which fails the test instead of reading
    // past the end.
    const auto& clip = snapshot.tracks[0].clips.at (0);
    EXPECT_EQ (clip.filePath, "/cache/loop.wav") << "the playback file before the source";
    EXPECT_EQ (snapshot.tracks[1].clips.at (0).filePath, "/music/kick.wav");
    EXPECT_EQ (clip.offsetMs, 1000.0);
    EXPECT_EQ (clip.inMs, 500.0);
    EXPECT_EQ (clip.durationMs, 4000.0);
    EXPECT_EQ (clip.sourceSampleRate, 48000);
    EXPECT_EQ (clip.sourceChannelCount, 2);
    EXPECT_TRUE (clip.warpEnabled);
    EXPECT_EQ (clip.warpMode, "tonal");
    EXPECT_EQ (clip.semitones, 3.0);
    // A brake on takes the engine's length; a backspin off still carries its curve.
    EXPECT_EQ (clip.brakeSeconds, 0.8);
    EXPECT_EQ (clip.brakeCurve, 2.5);
    EXPECT_EQ (clip.backspinSeconds, 0.0);
    EXPECT_EQ (clip.backspinCurve, 3.5);
    EXPECT_EQ (snapshot.tracks[1].clips.at (0).brakeSeconds, 0.0);
    EXPECT_EQ (snapshot.tracks[1].clips.at (0).brakeCurve, 2.5);
}

TEST_F (MixdownSnapshots, LeavesOutSilentTracksAndClipsWithoutAFileOrALength)
{
    test::TestLog log;
    project.setTrackMuted ("t1", true);
    project.setTrackSoloed ("t3", true);  // t2 is silent while t3 plays alone
    // Both clips sit on t3, the one audible track, so they can only be dropped for their own sake:
    // one has a duration of 0, the other names a library item that was never added.
    project.addClip ("t3", "noLength", "kick", 900, 0, 0, 0);
    project.addClip ("t3", "noItem", "gone", 900, 500, 0, 0);
    const auto snapshot = buildMixdownSnapshot (project, engineStops);

    ASSERT_EQ (snapshot.tracks.size(), 1u);
    EXPECT_EQ (snapshot.tracks[0].id, "t3");
    ASSERT_EQ (snapshot.tracks[0].clips.size(), 1u);
    EXPECT_EQ (snapshot.tracks[0].clips[0].id, "c3");
    EXPECT_EQ (log.count ({ "[mixdown]", "snapshot track=t1", "muted=true", juce::String::fromUTF8 ("(silent \xe2\x80\x94 skipped)") }), 1);
    EXPECT_EQ (log.count ({ "[mixdown]", "snapshot track=t2", "effectiveGainClamped=0.0000" }), 1);
    EXPECT_EQ (log.count ({ "snapshot clip=c3 offsetMs=200.0 inMs=0.0 durationMs=500.0 warpEnabled=false tempoRatio=1.0000" }), 1);
}

TEST_F (MixdownSnapshots, KeepsAutomationLanesOfTwoPointsOrMoreInTheirStoredOrder)
{
    // As a file brings them: the setters would sort the points.
    const auto lane = [] (const char* paramId, juce::Array<juce::var> points)
    {
        // The juce::var returned below takes a reference to the object and so owns it; no delete
        // is needed.
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("paramId", paramId);
        entry->setProperty ("points", points);
        return juce::var (entry);
    };
    auto node = project.getTree().getChildWithProperty (ProjectIds::id, "t1");
    // Written straight to the tree, past the setters, with no undo manager. Only "pan" may
    // survive: "volume" has a single point, and the last lane has two points but an empty paramId.
    node.setProperty (ProjectIds::automation,
                       juce::Array<juce::var> { lane ("pan", { curvePoint ("value", 2000, 0.5), curvePoint ("value", 0, -0.5) }),
                                                lane ("volume", { curvePoint ("value", 0, 1.0) }),
                                                lane ("", { curvePoint ("value", 0, 1.0), curvePoint ("value", 1, 1.0) }) },
                       nullptr);
    const auto snapshot = buildMixdownSnapshot (project, engineStops);

    const auto* track = trackOf (snapshot, "t1");
    ASSERT_NE (track, nullptr);
    ASSERT_EQ (track->automation.size(), 1u);
    EXPECT_EQ (track->automation[0].paramId, "pan");
    ASSERT_EQ (track->automation[0].points.size(), 2u);
    EXPECT_EQ (track->automation[0].points[0].timeMs, 2000.0);
    EXPECT_EQ (track->automation[0].points[1].value, -0.5f);
}

// A track of thousands of clips must not be one step of a start that reads
// a slice per pass of the message loop: past its deadline the reader still
// takes a step per call, a track's own settings or one of its children.
TEST_F (MixdownSnapshots, ReadsATracksSettingsOrOneOfItsClipsPerStep)
{
    // The new clips start at 6000, 6600, 7200 and 7800 ms and last 500 ms each, so they overlap
    // neither each other nor c1, which ends at 5000.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE (project.addClip ("t1", "more" + juce::String (i), "kick", 6000 + 600 * i, 500, 0, 0));
    ASSERT_TRUE (project.setTrackMuted ("t2", true));
    const auto whole = buildMixdownSnapshot (project, engineStops);

    MixdownSnapshotReader reader (project, engineStops);
    // Starts at 1 because the call that returns true ends the loop uncounted: eight unfinished
    // calls and the finishing one make 9. The cap of 100 ends the loop if the reader never
    // finishes.
    int calls = 1;
    while (! reader.readUntil (0.0) && calls < 100)
        ++calls;

    // Three tracks' settings, then t1's five clips and t3's one; muted t2's
    // clip is not read.
    EXPECT_EQ (calls, 3 + 5 + 1);
    const auto& read = reader.getSnapshot();
    ASSERT_EQ (read.tracks.size(), whole.tracks.size());
    for (size_t t = 0; t < whole.tracks.size(); ++t)
    {
        EXPECT_EQ (read.tracks[t].id, whole.tracks[t].id);
        ASSERT_EQ (read.tracks[t].clips.size(), whole.tracks[t].clips.size());
        for (size_t c = 0; c < whole.tracks[t].clips.size(); ++c)
            EXPECT_EQ (read.tracks[t].clips[c].id, whole.tracks[t].clips[c].id);
    }
}

} // namespace
} // namespace quorvalen
