// Sample export, slicing and channel split as the frontend asks for them:
// requests sent by a WebSocket client through the backend's dispatcher, the
// files they write checked against the source window frame by frame, the
// items and undo steps they add, their replies, and the requests that fail or
// are dropped without changing anything.
#include "library/SampleAudio.h"
#include "library/TempoWorld.h"
#include "project/ProjectIds.h"
#include "support/ParamNames.h"
#include "support/RecordingReplies.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>

namespace quorvalen
{
namespace
{
using test::jsonObject;
using Message = test::WsTestClient::Message;

// Two seconds at 44.1 kHz, the same length that the library item states as 2000 ms.
constexpr int sourceFrames = 2 * 44100;
constexpr int clipStartFrame = 11025;  // 250 ms
constexpr int clipFrames = 22050;      // 500 ms

// Adds one stereo source, the item "song", and the clip "c", which reads 250 to 750 ms of it, to
// the project the base fixture provides. Requests travel over a WebSocket connection through
// `client`, and `send` collects what comes back.
class SampleRequests : public test::TempoWorld
{
protected:
    void SetUp() override
    {
        // The base goes first, because the lines below rely on what it prepares, among it the
        // track "t1".
        TempoWorld::SetUp();
        projectPath = folder.getChildFile ("set.qvp").getFullPathName();
        song = sources.getChildFile ("Drum Loop.wav");
        test::writeWav (song, noise, test::sampleTestRateHz);
        LibraryItemRecord record;
        record.itemId = "song";
        record.filePath = song.getFullPathName();
        record.fileName = song.getFileName();
        record.durationMs = 2000.0;
        record.sampleRateHz = 44100;
        record.channelCount = 2;
        record.kind = "source";
        ASSERT_TRUE (project.upsertLibraryItem (record));
        ASSERT_TRUE (project.addClip ("t1", "c", "song", 0.0, 500.0, 250.0, 0));
        // Wipes the traces of the set-up, so that a dirty flag or an undo step seen later comes
        // from the request under test.
        project.markClean();
        project.clearUndoHistory();
    }

    /** Sends the request as the frontend does and collects what follows: the
        first `count` messages of `type`, then whatever the completions send
        once the pool is idle. */
    std::vector<Message> send (const juce::String& requestType, const juce::var& payload, const juce::String& type, int count)
    {
        std::vector<Message> received;
        // EXPECT and not ASSERT here and below, because ASSERT returns without a value and this
        // function returns one.
        EXPECT_TRUE (client.send (requestType, payload));
        fence (received);  // the request has been handled
        // A fast job may have answered before the PONG, so what the fence collected is counted
        // before any waiting.
        int matching = 0;
        for (const auto& message : received)
            matching += message.type == type ? 1 : 0;
        while (matching < count)
        {
            // Each message gets up to 20 seconds, and those of other types are kept too, in the
            // order they came. After a time-out the count falls short and the check below reports
            // it.
            auto message = client.nextMessage (20000);
            if (! message)
                break;
            matching += message->type == type ? 1 : 0;
            received.push_back (*message);
        }
        // Unequal rather than short: surplus answers that came in before the fence's PONG fail as
        // well. With a count of 0 nothing is waited for, but an answer that is already in still
        // fails.
        if (matching != count)
            ADD_FAILURE() << matching << " " << type << " where " << count << " were expected";

        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        // The test runs on the thread whose message loop delivers the completions, so it has to
        // turn that loop itself, 5 ms at a time, while jobs remain.
        while (pool.getNumJobs() > 0 && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        // No jobs left does not mean that all completions have run: the last may still be queued,
        // hence another 50 ms of the loop before the closing fence.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
        fence (received);
        return received;
    }

    /** A PING over the same connection: everything sent before its PONG is in. */
    void fence (std::vector<Message>& received)
    {
        // Every fence uses a new number from 1 up, so a PONG to an earlier PING is not mistaken
        // for this one. One without an id reads as 0 and never matches.
        const int id = ++fenceId;
        ASSERT_TRUE (client.send ("PING", jsonObject ({ { "id", id } })));
        while (auto message = client.nextMessage (waitMs))
        {
            // The PONG itself is not recorded, so an exchange without other messages leaves the
            // list empty, which the refusal tests check.
            if (message->type == "PONG" && (int) message->payload.getProperty ("id", 0) == id)
                return;
            received.push_back (*message);
        }
        ADD_FAILURE() << "no PONG";
    }

    int fenceId = 0;
    juce::File samplesFolder() const { return folder.getChildFile ("samples").getChildFile ("Drum Loop"); }
    juce::File channelsFolder() const { return folder.getChildFile ("channels").getChildFile ("Drum Loop"); }

    static juce::File fileOf (const juce::var& reply) { return juce::File (reply["filePath"].toString()); }

    /** Every file under the artefact folders, by name. */
    std::set<juce::String> artefacts() const
    {
        // Counts files only, and a folder that does not exist adds nothing. Empty folders
        // therefore need a check of their own, as the refusal test makes.
        std::set<juce::String> names;
        for (const auto* kind : { "samples", "channels" })
            for (const auto& file : folder.getChildFile (kind).findChildFiles (juce::File::findFiles, true))
                names.insert (file.getFileName());
        return names;
    }

    /** A clip saved to the library as item "saved": the song's window from
        500 ms on, `windowMs` long. */
    LibraryItemRecord savedClipOfSong (double windowMs) const
    {
        // The item shares the song's file and length; only sourceInMs and sourceDurationMs narrow
        // it to a window. Its start at 500 ms is frame 22050.
        LibraryItemRecord record;
        record.itemId = "saved";
        record.filePath = song.getFullPathName();
        record.fileName = song.getFileName();
        record.durationMs = 2000.0;
        record.sampleRateHz = 44100;
        record.channelCount = 2;
        record.kind = "clip";
        record.displayName = "Saved clip";
        record.sourceItemId = "song";
        record.sourceInMs = 500.0;
        record.sourceDurationMs = windowMs;
        return record;
    }

    // expectClipWindow makes the same buffer again by the same call, so a change of the arguments
    // here has to be made there too.
    const juce::AudioBuffer<float> noise = test::channelNoise (2, sourceFrames);
    juce::File song;
};

// The list gives both the expected channel count and, for each written channel, the source channel
// it must equal: { 0, 0 } is a stereo file with the left on both sides.
void expectWindow (const juce::File& file, const juce::AudioBuffer<float>& source, int startFrame, int frames,
                   std::initializer_list<int> sourceChannelOf = { 0, 1 })
{
    const auto written = test::readWavFile (file);
    EXPECT_EQ (written.bitsPerSample, 24) << file.getFileName();
    // These ASSERTs leave only this helper; the calling test goes on after a failure.
    ASSERT_EQ (written.audio.getNumChannels(), (int) sourceChannelOf.size()) << file.getFileName();
    ASSERT_EQ (written.audio.getNumSamples(), frames) << file.getFileName();
    int channel = 0;
    for (const auto from : sourceChannelOf)
    {
        EXPECT_EQ (test::firstMismatch (written.audio, source, startFrame, channel, from), -1)
            << file.getFileName() << " channel " << channel;
        ++channel;
    }
}

//==============================================================================
/** A clip set up one way, saved as a sample: the sample is the clip's window as read. */
struct ClipSampleCase
{
    const char* name;
    std::function<void (ProjectState&)> arrange;
    const char* audioType;
    // Runs after the checks shared by all rows and covers what differs between them: length,
    // content and what is recorded.
    std::function<void (const juce::var& reply, const ProjectState&)> check;
    friend void PrintTo (const ClipSampleCase& row, std::ostream* os) { *os << row.name; }
};

class ClipSaveAsSample : public SampleRequests, public testing::WithParamInterface<ClipSampleCase> {};

TEST_P (ClipSaveAsSample, WritesTheClipWindowAndAddsTheSampleInAnUndoStep)
{
    const auto& row = GetParam();
    // Calling an empty std::function throws, and the "Plain" row has none.
    if (row.arrange)
        row.arrange (project);
    // The arranging edits may leave undo steps of their own; cleared, they cannot be mistaken for
    // the one the sample adds.
    project.markClean();
    project.clearUndoHistory();

    const auto sent = send ("CLIP_SAVE_AS_SAMPLE",
                            jsonObject ({ { "clipId", "c" }, { "itemId", "smp" }, { "sampleName", "  my Kick Sample " },
                                          { "audioType", row.audioType } }),
                            "SAMPLE_SAVED", 1);

    const auto saved = ofType (sent, "SAMPLE_SAVED");
    ASSERT_EQ (saved.size(), 1u);
    const auto& reply = saved[0].payload;
    ASSERT_TRUE ((bool) reply["ok"]) << reply["error"].toString();
    const auto file = fileOf (reply);
    // The name typed as "  my Kick Sample " loses its blanks and its suffix and, with no earlier
    // sample of that name, takes number 001.
    EXPECT_EQ (file, samplesFolder().getChildFile ("my Kick-sample-001.wav"));
    EXPECT_EQ (reply["fileName"].toString(), "my Kick-sample-001.wav");
    EXPECT_EQ (reply["name"].toString(), "my Kick");
    EXPECT_EQ ((double) reply["sampleRate"], 44100.0);
    EXPECT_EQ ((int) reply["channelCount"], 2);
    EXPECT_EQ (reply["sourceItemId"].toString(), "song");
    EXPECT_TRUE (juce::File (reply["cachePath"].toString()).existsAsFile());
    EXPECT_EQ ((int) reply["laneCount"], 3);
    EXPECT_GT ((int) reply["peakCount"], 0);

    EXPECT_TRUE (project.hasLibraryItem ("smp"));
    EXPECT_EQ (project.findLibraryItem ("smp")[ProjectIds::kind].toString(), "sample");
    EXPECT_EQ (project.findLibraryItem ("smp")[ProjectIds::name].toString(), "my Kick-sample-001.wav");
    EXPECT_EQ (project.findLibraryItem ("smp")[ProjectIds::displayName].toString(), "my Kick");
    // The sample plays from its own file, although its reply still names the song as the source
    // item.
    EXPECT_EQ (project.getLibraryItemPlaybackFilePath ("smp"), file.getFullPathName());
    EXPECT_EQ (project.getUndoLabel(), "Save sample");
    // A single undo state is sent, so adding the item reaches the frontend as one edit and not in
    // parts.
    EXPECT_EQ (ofType (sent, "EDIT_UNDO_STATE").size(), 1u);
    row.check (reply, project);
}

// Stands outside the fixture so that the table can name it, and therefore makes the noise again
// instead of using the fixture's.
void expectClipWindow (const juce::var& reply, const ProjectState&)
{
    EXPECT_DOUBLE_EQ ((double) reply["durationMs"], 500.0);
    expectWindow (juce::File (reply["filePath"].toString()), test::channelNoise (2, sourceFrames), clipStartFrame, clipFrames);
}

// The audio type decides about the warp: "music" takes the window as read, while "simple" and an
// empty type render the clip's warp. The clip in the first three rows has no warp, so an empty
// type gives the window there as well.
INSTANTIATE_TEST_SUITE_P (
    Clips, ClipSaveAsSample,
    testing::Values (
        ClipSampleCase { "Plain", {}, "", expectClipWindow },
        // The sample is the window as read: the clip's reverse, envelope and
        // stops are how it plays on the timeline, not part of its audio.
        ClipSampleCase { "ReversedClip", [] (ProjectState& p) { ASSERT_TRUE (p.setClipReversed ("c", true)); }, "",
                         expectClipWindow },
        ClipSampleCase { "ClipWithEnvelope",
                         [] (ProjectState& p)
                         {
                             // A gain running from 0 to 2 would change nearly every frame, so an
                             // exact match shows that the envelope stayed out.
                             ASSERT_TRUE (p.setClipEnvelopePoints ("c", { jsonObject ({ { "timeMs", 0.0 }, { "gain", 0.0 } }),
                                                                          jsonObject ({ { "timeMs", 500.0 }, { "gain", 2.0 } }) }));
                         },
                         "", expectClipWindow },
        ClipSampleCase { "MusicIgnoresTheWarpAndRecordsTheWindow",
                         [] (ProjectState& p)
                         {
                             // The ratio of 2 would halve the window to 250 ms and the 3 semitones
                             // would shift its pitch, so the exact 500 ms window expected below
                             // shows that neither was applied.
                             ASSERT_TRUE (p.setClipWarp ("c", true, "rhythmic", 2.0, false, 3.0, {}, {}));
                             ASSERT_TRUE (p.setLibraryItemBpm ("song", 120.0));
                         },
                         "music",
                         [] (const juce::var& reply, const ProjectState& p)
                         {
                             expectClipWindow (reply, p);
                             // 500 ms at the source's 120 bpm is one beat, and the sample keeps that tempo.
                             EXPECT_EQ ((int) reply["musicalBeats"], 1);
                             EXPECT_DOUBLE_EQ (p.getLibraryItemTempo ("smp"), 120.0);
                             EXPECT_EQ (reply["audioType"].toString(), "music");
                             EXPECT_DOUBLE_EQ ((double) reply["sourceInMs"], 250.0);
                             EXPECT_DOUBLE_EQ ((double) p.findLibraryItem ("smp")[ProjectIds::sourceInMs], 250.0);
                             EXPECT_EQ (p.findLibraryItem ("smp")[ProjectIds::audioType].toString(), "music");
                         } },
        ClipSampleCase { "SimpleRendersTheClipsWarp",
                         [] (ProjectState& p) { ASSERT_TRUE (p.setClipWarp ("c", true, "rhythmic", 2.0, false, {}, {}, {})); },
                         "simple",
                         [] (const juce::var& reply, const ProjectState& p)
                         {
                             EXPECT_DOUBLE_EQ ((double) reply["durationMs"], 250.0);
                             EXPECT_EQ (test::readWavFile (juce::File (reply["filePath"].toString())).audio.getNumSamples(), clipFrames / 2);
                             // Unlike the music row, no window start is recorded: the file holds
                             // 250 ms made from 500 ms, not a window of the source as read.
                             EXPECT_FALSE (p.findLibraryItem ("smp").hasProperty (ProjectIds::sourceInMs));
                             EXPECT_EQ (p.findLibraryItem ("smp")[ProjectIds::audioType].toString(), "simple");
                         } },
        // Project tempo 100 over the item's 20 is 5, beyond the stretcher's 4:
        // the sample is as long as the ratio it is played at makes it.
        ClipSampleCase { "FollowedTempoBeyondTheStretchersRange",
                         [] (ProjectState& p)
                         {
                             ASSERT_TRUE (p.setLibraryItemBpm ("song", 20.0));
                             ASSERT_TRUE (p.setClipWarp ("c", true, "rhythmic", {}, true, {}, {}, {}));
                         },
                         "",
                         [] (const juce::var& reply, const ProjectState&)
                         {
                             // 22050 frames at 4 is 5512.5, rounded up.
                             EXPECT_DOUBLE_EQ ((double) reply["durationMs"], 5513 * 1000.0 / 44100.0);
                             EXPECT_EQ (test::readWavFile (juce::File (reply["filePath"].toString())).audio.getNumSamples(), 5513);
                         } }),
    test::rowName);

TEST_F (SampleRequests, ASecondSampleOfTheSameNameTakesTheNextNumber)
{
    // `send` waits for the first sample to be saved before the second request goes out, so the
    // numbers 001 and 002 are certain; the reservation tests cover exports that overlap.
    for (const auto* itemId : { "a", "b" })
        send ("CLIP_SAVE_AS_SAMPLE", jsonObject ({ { "clipId", "c" }, { "itemId", itemId }, { "sampleName", "a/b:c" } }),
              "SAMPLE_SAVED", 1);

    EXPECT_EQ (project.getLibraryItemFilePath ("a"), samplesFolder().getChildFile ("a_b_c-sample-001.wav").getFullPathName());
    EXPECT_EQ (project.getLibraryItemFilePath ("b"), samplesFolder().getChildFile ("a_b_c-sample-002.wav").getFullPathName());
}

// A sample asked for in one project and finished after another was opened
// stays a file of the first: it lands in neither document.
TEST_F (SampleRequests, ASampleFinishedAfterAnotherProjectOpenedIsNotAddedToIt)
{
    // Keeps the export from running until `release` is signalled, which gives the project time to
    // change underneath it.
    holdPool();
    ASSERT_TRUE (client.send ("CLIP_SAVE_AS_SAMPLE", jsonObject ({ { "clipId", "c" }, { "itemId", "smp" }, { "sampleName", "kick" } })));
    std::vector<Message> received;
    // The request must be taken in while the first project is open, and the new project must be in
    // place before the job is let go, so each step has its own fence.
    fence (received);
    ASSERT_TRUE (client.send ("PROJECT_NEW", jsonObject ({})));
    fence (received);
    release.signal();
    // The PING is only a vehicle: `send` needs a request to carry its waiting for the SAMPLE_SAVED
    // of the earlier one. Id 0 is never used by a fence.
    const auto sent = send ("PING", jsonObject ({ { "id", 0 } }), "SAMPLE_SAVED", 1);

    const auto saved = ofType (sent, "SAMPLE_SAVED");
    ASSERT_EQ (saved.size(), 1u);
    EXPECT_FALSE ((bool) saved[0].payload["ok"]);
    EXPECT_EQ (saved[0].payload["error"].toString(), "Another project was opened before the sample was saved");
    EXPECT_FALSE (project.hasLibraryItem ("smp"));
    EXPECT_FALSE (project.canUndo());
}

// A sample finishing inside an explicit group joins the group's step: a step
// of its own opened there would take the group's later edits away from it.
TEST_F (SampleRequests, ASampleSavedInsideAGroupJoinsTheGroupsStep)
{
    ASSERT_TRUE (project.addMarker ("m", 1000.0));
    // Clearing the history after adding the marker leaves the group's step as the only one that
    // can be undone.
    project.clearUndoHistory();
    // Expecting zero messages of a type that nothing sends makes `send` simply wait until the pool
    // is idle.
    const auto sendAlone = [this] (const char* type, const juce::var& payload) { send (type, payload, "NOTHING", 0); };

    sendAlone ("EDIT_GROUP_BEGIN", jsonObject ({ { "label", "Arrange" } }));
    send ("CLIP_SAVE_AS_SAMPLE", jsonObject ({ { "clipId", "c" }, { "itemId", "smp" }, { "sampleName", "kick" } }),
          "SAMPLE_SAVED", 1);
    // This edit comes after the sample has landed and is the one a separate step for the sample
    // would split off from the group.
    sendAlone ("PROJECT_MARKER_MOVE", jsonObject ({ { "markerId", "m" }, { "positionMs", 2000.0 } }));
    sendAlone ("EDIT_GROUP_END", jsonObject ({}));

    ASSERT_TRUE (project.hasLibraryItem ("smp"));
    EXPECT_EQ (project.getUndoLabel(), "Arrange");
    // A single undo takes back both edits: the sample goes and the marker returns from 2000 to
    // 1000 ms.
    ASSERT_TRUE (project.undo());
    EXPECT_FALSE (project.hasLibraryItem ("smp"));
    EXPECT_TRUE (project.hasMarkerNear (1000.0, 0.001));
    EXPECT_FALSE (project.canUndo()) << "the group is one step";
}

//==============================================================================
TEST_F (SampleRequests, LibraryItemSavesTheWindowItCoversInItsSource)
{
    ASSERT_TRUE (project.upsertLibraryItem (savedClipOfSong (250.0)));
    project.markClean();
    project.clearUndoHistory();

    const auto sent = send ("LIBRARY_ITEM_SAVE_AS_SAMPLE", jsonObject ({ { "libraryItemId", "saved" }, { "itemId", "smp" } }),
                            "SAMPLE_SAVED", 1);

    const auto saved = ofType (sent, "SAMPLE_SAVED");
    ASSERT_EQ (saved.size(), 1u);
    const auto& reply = saved[0].payload;
    ASSERT_TRUE ((bool) reply["ok"]) << reply["error"].toString();
    // Compares the whole list in order, so a field added to, removed from or moved within the
    // reply has to be changed here as well.
    EXPECT_EQ (test::keysOf (reply), (std::vector<std::string> { "libraryItemId", "itemId", "ok", "filePath", "fileName", "name",
                                                                 "durationMs", "sampleRate", "channelCount", "cachePath",
                                                                 "peakCount", "laneCount", "peaksPerSecond", "sourceItemId",
                                                                 "sourceInMs" }));
    // No sampleName was sent, and an empty name becomes "Sample".
    EXPECT_EQ (reply["name"].toString(), "Sample");
    EXPECT_DOUBLE_EQ ((double) reply["sourceInMs"], 500.0);
    // The item's window decides, not the whole file it points to: 500 ms is frame 22050, and 250
    // ms are 11025 frames.
    expectWindow (fileOf (reply), noise, 22050, 11025);
    EXPECT_EQ (project.getUndoLabel(), "Save sample");
}

TEST_F (SampleRequests, WarpedLibraryItemSavesItsWindowAsItPlaysUnlessMusic)
{
    // Reads 1000 ms from 500 ms on, which ends at 1500 ms and so still fits in the two-second
    // file.
    ASSERT_TRUE (project.upsertLibraryItem (savedClipOfSong (1000.0)));
    ASSERT_TRUE (project.setLibraryItemWarp ("saved", true, "complex", 2.0, false, {}, {}));

    const auto warped = ofType (send ("LIBRARY_ITEM_SAVE_AS_SAMPLE", jsonObject ({ { "libraryItemId", "saved" }, { "itemId", "w" } }),
                                      "SAMPLE_SAVED", 1),
                                "SAMPLE_SAVED");
    // The same item with only the audio type changed: 44100 frames as read, against the 22050 that
    // the ratio of 2 leaves above.
    const auto music = ofType (send ("LIBRARY_ITEM_SAVE_AS_SAMPLE",
                                     jsonObject ({ { "libraryItemId", "saved" }, { "itemId", "m" }, { "audioType", "music" } }),
                                     "SAMPLE_SAVED", 1),
                               "SAMPLE_SAVED");

    ASSERT_EQ (warped.size(), 1u);
    ASSERT_TRUE ((bool) warped[0].payload["ok"]) << warped[0].payload["error"].toString();
    EXPECT_DOUBLE_EQ ((double) warped[0].payload["durationMs"], 500.0);
    const auto stretched = test::readWavFile (fileOf (warped[0].payload));
    // A stretch is not bit-exact, so the length is checked exactly and the content by its level,
    // over frames 4410 to 17640, clear of both ends.
    ASSERT_EQ (stretched.audio.getNumSamples(), 22050);
    // Stretched noise keeps roughly its level; silence or a dropout would not.
    EXPECT_NEAR (test::rmsOf (stretched.audio, 0, 4410, 13230), test::rmsOf (noise, 0, 0, sourceFrames), 0.1f);
    ASSERT_EQ (music.size(), 1u);
    ASSERT_TRUE ((bool) music[0].payload["ok"]) << music[0].payload["error"].toString();
    expectWindow (fileOf (music[0].payload), noise, 22050, 44100);
}

//==============================================================================
TEST_F (SampleRequests, SlicesAnswerOneByOneNumberedByTheirPlaceAmongAllSent)
{
    auto slice = [] (const juce::var& itemId, double inMs, double durationMs)
    { return jsonObject ({ { "itemId", itemId }, { "inMs", inMs }, { "durationMs", durationMs } }); };
    // The second has no length and the fourth no item id; both are passed over, which leaves three
    // answers. The times count from the start of the source, not of the clip: 1000 and 1500 ms lie
    // outside the clip's 250 to 750 ms.
    const juce::Array<juce::var> slices { slice ("s1", 0.0, 100.0), slice ("s2", 100.0, 0.0), slice ("s3", 1000.0, 250.0),
                                          slice ("", 0.0, 100.0), slice ("s5", 1500.0, 100.0) };

    const auto sent = send ("CLIP_SLICE_TO_SAMPLES", jsonObject ({ { "clipId", "c" }, { "slices", slices } }), "SAMPLE_SAVED", 3);

    const auto saved = ofType (sent, "SAMPLE_SAVED");
    ASSERT_EQ (saved.size(), 3u);
    struct Expected { int index; const char* itemId; const char* file; int start, frames; };
    // The number in the name is the index plus one: index 2 gives "Drum Loop 3", with its own
    // count from 001. At 1500 ms the window starts at frame 66150.
    for (const auto& expected : { Expected { 0, "s1", "Drum Loop 1-sample-001.wav", 0, 4410 },
                                  Expected { 2, "s3", "Drum Loop 3-sample-001.wav", 44100, 11025 },
                                  Expected { 4, "s5", "Drum Loop 5-sample-001.wav", 66150, 4410 } })
    {
        // Looked up by item id, so the test does not depend on the order in which the slices are
        // answered.
        const auto found = std::find_if (saved.begin(), saved.end(), [&] (const Message& m)
                                         { return m.payload["itemId"].toString() == expected.itemId; });
        ASSERT_NE (found, saved.end()) << expected.itemId;
        const auto& reply = found->payload;
        ASSERT_TRUE ((bool) reply["ok"]) << reply["error"].toString();
        EXPECT_EQ (test::keysOf (reply)[0], "batchIndex");
        EXPECT_EQ ((int) reply["batchIndex"], expected.index);
        EXPECT_EQ ((int) reply["batchTotal"], 5) << "a skipped slice counts in the total, as in the index";
        EXPECT_EQ (reply["clipId"].toString(), "c");
        EXPECT_EQ (fileOf (reply), samplesFolder().getChildFile (expected.file));
        expectWindow (fileOf (reply), noise, expected.start, expected.frames);
        EXPECT_TRUE (project.hasLibraryItem (expected.itemId));
    }
    EXPECT_FALSE (project.hasLibraryItem ("s2"));
}

//==============================================================================
TEST_F (SampleRequests, ChannelSplitWritesOneFileOfTheSourcesLayoutPerChannel)
{
    // "LEFT" and "up" are ignored: names are matched by case, so "LEFT" neither counts as left nor
    // adds a second file.
    const juce::Array<juce::var> channels { "left", "right", "LEFT", "up" };
    const auto payload = jsonObject ({ { "jobId", "j1" }, { "clipId", "c" }, { "sourceName", "Vocals" }, { "channels", channels } });

    // The same payload goes out twice, one after the other, so the second split must take number
    // 002 beside the files of the first.
    const auto first = ofType (send ("CLIP_SPLIT_CHANNELS", payload, "CHANNEL_SPLIT_READY", 1), "CHANNEL_SPLIT_READY");
    const auto second = ofType (send ("CLIP_SPLIT_CHANNELS", payload, "CHANNEL_SPLIT_READY", 1), "CHANNEL_SPLIT_READY");

    ASSERT_EQ (first.size(), 1u);
    const auto& reply = first[0].payload;
    EXPECT_EQ (test::keysOf (reply), (std::vector<std::string> { "jobId", "clipId", "sourceName", "channels" }));
    EXPECT_EQ (reply["jobId"].toString(), "j1");
    EXPECT_EQ (reply["sourceName"].toString(), "Vocals");
    const auto* written = reply["channels"].getArray();
    ASSERT_NE (written, nullptr);
    ASSERT_EQ (written->size(), 2);
    EXPECT_EQ ((*written)[0]["channel"].toString(), "left");
    EXPECT_EQ ((*written)[1]["channel"].toString(), "right");
    EXPECT_EQ (fileOf ((*written)[0]), channelsFolder().getChildFile ("Vocals (L)-sample-001.wav"));
    EXPECT_EQ (fileOf ((*written)[1]), channelsFolder().getChildFile ("Vocals (R)-sample-001.wav"));
    // Each file keeps the two channels of the source and carries one side in both, so { 0, 0 }
    // stands for left twice.
    expectWindow (fileOf ((*written)[0]), noise, clipStartFrame, clipFrames, { 0, 0 });
    expectWindow (fileOf ((*written)[1]), noise, clipStartFrame, clipFrames, { 1, 1 });

    ASSERT_EQ (second.size(), 1u);
    EXPECT_EQ (fileOf (second[0].payload["channels"][0]).getFileName(), "Vocals (L)-sample-002.wav");
    EXPECT_EQ (fileOf (second[0].payload["channels"][1]).getFileName(), "Vocals (R)-sample-002.wav");
    EXPECT_FALSE (project.isDirty()) << "a split adds nothing to the project";
}

TEST_F (SampleRequests, ChannelSplitOfAMonoSourceWritesItUnchangedAndNamesItAfterTheSource)
{
    const auto mono = test::channelNoise (1, sourceFrames, 3);
    const auto file = sources.getChildFile ("Mono Take.wav");
    test::writeWav (file, mono, test::sampleTestRateHz);
    LibraryItemRecord record;
    record.itemId = "mono";
    record.filePath = file.getFullPathName();
    record.fileName = file.getFileName();
    record.durationMs = 2000.0;
    record.sampleRateHz = 44100;
    record.channelCount = 1;
    record.kind = "source";
    ASSERT_TRUE (project.upsertLibraryItem (record));
    ASSERT_TRUE (project.addClip ("t1", "m", "mono", 0.0, 500.0, 250.0, 0));

    const auto ready = ofType (send ("CLIP_SPLIT_CHANNELS",
                                     jsonObject ({ { "jobId", "j" }, { "clipId", "m" }, { "channels", juce::Array<juce::var> { "right" } } }),
                                     "CHANNEL_SPLIT_READY", 1),
                               "CHANNEL_SPLIT_READY");

    ASSERT_EQ (ready.size(), 1u);
    // No sourceName was sent, so the name comes from the file without its extension.
    EXPECT_EQ (ready[0].payload["sourceName"].toString(), "Mono Take");
    const auto split = fileOf (ready[0].payload["channels"][0]);
    EXPECT_EQ (split, folder.getChildFile ("channels/Mono Take/Mono Take (R)-sample-001.wav"));
    // A mono source has one channel to give, even when the right side is asked for; the "(R)" in
    // the name still follows the request.
    expectWindow (split, mono, clipStartFrame, clipFrames, { 0 });
}

// Channels are written in turn, so the left one is finished when the right one fails. A folder at
// the numbered name ends the split with an error instead of moving on to 002.
TEST_F (SampleRequests, ChannelSplitThatLosesALaterChannelReportsTheFailure)
{
    // A folder where the right channel's file would go: the left is written, the right cannot be.
    ASSERT_TRUE (channelsFolder().getChildFile ("Vocals (R)-sample-001.wav").createDirectory());

    const auto sent = send ("CLIP_SPLIT_CHANNELS",
                            jsonObject ({ { "jobId", "j2" }, { "clipId", "c" }, { "sourceName", "Vocals" },
                                          { "channels", juce::Array<juce::var> { "left", "right" } } }),
                            "CHANNEL_SPLIT_FAILED", 1);

    EXPECT_TRUE (ofType (sent, "CHANNEL_SPLIT_READY").empty());
    const auto failed = ofType (sent, "CHANNEL_SPLIT_FAILED");
    ASSERT_EQ (failed.size(), 1u);
    const auto& reply = failed[0].payload;
    EXPECT_EQ (test::keysOf (reply), (std::vector<std::string> { "jobId", "clipId", "code", "error", "channels" }));
    EXPECT_EQ (reply["code"].toString(), "io");
    EXPECT_EQ (reply["error"].toString(), "Could not create sample file");
    // The channel written before the failure stays, and is named.
    ASSERT_EQ (reply["channels"].size(), 1);
    EXPECT_EQ (reply["channels"][0]["channel"].toString(), "left");
    EXPECT_TRUE (fileOf (reply["channels"][0]).existsAsFile());
}

//==============================================================================
/** A job whose replies object goes while it runs: its answer is dropped,
    never sent through the object that has gone. */
struct GoneRepliesCase
{
    const char* name;
    const char* requestType;
    std::function<juce::var()> payload;
    friend void PrintTo (const GoneRepliesCase& row, std::ostream* os) { *os << row.name; }
};

class JobWithGoneReplies : public SampleRequests, public testing::WithParamInterface<GoneRepliesCase> {};

TEST_P (JobWithGoneReplies, AnswersNothingOnceItsRepliesHaveGone)
{
    holdPool();  // the job starts only after its replies have gone
    // Takes the place of the socket's replies so that the test can destroy it at a chosen moment.
    auto replies = std::make_unique<test::RecordingReplies>();
    const juce::String type (GetParam().requestType);
    const auto payload = GetParam().payload();
    dispatchRequest (backendRoutes(), Request { type, payload, services, *replies });
    const auto handled = replies->take();
    // The order matters: with the pool still held, the replies go first and only then may the job
    // run.
    replies.reset();
    release.signal();

    // A completion that still ran would reach the freed recorder (ASan reports it).
    const auto sent = sentOnceSettled (100);
    EXPECT_TRUE (ofType (sent, "CHANNEL_SPLIT_READY").empty());
    EXPECT_TRUE (ofType (sent, "SAMPLE_SAVED").empty());
    // Silence would also follow from a request that was turned down. No ENGINE_ERROR at hand-over
    // rules that kind of refusal out.
    for (const auto& message : handled)
        EXPECT_NE (message.type, "ENGINE_ERROR") << message.payload["message"].toString();
}

INSTANTIATE_TEST_SUITE_P (
    Jobs, JobWithGoneReplies,
    testing::Values (GoneRepliesCase { "ChannelSplit", "CLIP_SPLIT_CHANNELS",
                                       [] { return jsonObject ({ { "jobId", "j" }, { "clipId", "c" },
                                                                 { "channels", juce::Array<juce::var> { "left" } } }); } },
                     GoneRepliesCase { "ClipSavedAsSample", "CLIP_SAVE_AS_SAMPLE",
                                       [] { return jsonObject ({ { "clipId", "c" }, { "itemId", "smp" } }); } }),
    test::rowName);

//==============================================================================
/** A request that cannot be carried out: its reply (none when `replyType` is
    empty) and a project and artefact folders left as they were. */
struct RefusalCase
{
    const char* name;
    const char* requestType;
    std::function<juce::var()> payload;
    const char* replyType;
    const char* error;
    friend void PrintTo (const RefusalCase& row, std::ostream* os) { *os << row.name; }
};

class SampleRequestRefusal : public SampleRequests, public testing::WithParamInterface<RefusalCase> {};

TEST_P (SampleRequestRefusal, SaysWhyAndChangesNothing)
{
    const auto& row = GetParam();
    ASSERT_TRUE (project.addClip ("t1", "late", "song", 3000.0, 500.0, 2500.0, 0));  // starts past the end of the file
    project.markClean();
    project.clearUndoHistory();
    // A ValueTree copy shares its data with the original, so without createCopy the later
    // comparison would hold the tree against itself.
    const auto before = project.getTree().createCopy();

    const bool replies = juce::String (row.replyType).isNotEmpty();
    const auto sent = send (row.requestType, row.payload(), row.replyType, replies ? 1 : 0);

    if (replies)
    {
        const auto answers = ofType (sent, row.replyType);
        ASSERT_EQ (answers.size(), 1u);
        // A CHANNEL_SPLIT_FAILED reply has no `ok` field; the default of false lets both kinds of
        // answer pass the same check.
        EXPECT_FALSE ((bool) answers[0].payload.getProperty ("ok", false));
        EXPECT_EQ (answers[0].payload["error"].toString(), row.error);
    }
    else
    {
        // The type is streamed only when the check fails, so front() is not called on an empty
        // vector. The same goes for the file name printed below.
        EXPECT_TRUE (sent.empty()) << sent.front().type;
    }
    // The tree alone would miss an edit that was made and taken back, so the dirty flag and the
    // undo history are looked at too.
    EXPECT_TRUE (project.getTree().isEquivalentTo (before));
    EXPECT_FALSE (project.isDirty());
    EXPECT_FALSE (project.canUndo());
    EXPECT_TRUE (ofType (sent, "EDIT_UNDO_STATE").empty());
    EXPECT_TRUE (artefacts().empty()) << *artefacts().begin();
    // Looks at the top folder: an export that got as far as making "samples/Drum Loop" has to take
    // both levels away again.
    EXPECT_FALSE (folder.getChildFile ("samples").exists()) << "a failed export leaves no folder behind";
    EXPECT_FALSE (folder.getChildFile ("channels").exists()) << "a failed split leaves no folder behind";
}

// Carries a jobId and so keeps a missing one from being the reason for the refusal; the row that
// tests this builds its payload by hand.
juce::var splitOf (const char* clipId, juce::Array<juce::var> channels)
{
    return jsonObject ({ { "jobId", "j" }, { "clipId", clipId }, { "channels", channels } });
}

// Rows with a reply type expect exactly one answer; those with an empty one must be dropped in
// silence. An unknown clip is answered, while an unknown library item, a missing or empty id, and
// a list with nothing to do are not. In "SplitWithoutLeftOrRight" the 1 is not even text.
INSTANTIATE_TEST_SUITE_P (
    Cases, SampleRequestRefusal,
    testing::Values (
        RefusalCase { "UnknownClip", "CLIP_SAVE_AS_SAMPLE", [] { return jsonObject ({ { "clipId", "nope" }, { "itemId", "x" } }); },
                      "SAMPLE_SAVED", "Could not decode source file" },
        RefusalCase { "ClipWindowPastTheEnd", "CLIP_SAVE_AS_SAMPLE",
                      [] { return jsonObject ({ { "clipId", "late" }, { "itemId", "x" } }); }, "SAMPLE_SAVED",
                      "Clip has no audio to export" },
        RefusalCase { "SliceOfUnknownClip", "CLIP_SLICE_TO_SAMPLES",
                      []
                      {
                          // This slice has an id and a length, so it is not passed over, and the
                          // answer comes from the missing clip.
                          return jsonObject ({ { "clipId", "nope" },
                                               { "slices", juce::Array<juce::var> { jsonObject ({ { "itemId", "x" }, { "durationMs", 100.0 } }) } } });
                      },
                      "SAMPLE_SAVED", "Could not decode source file" },
        RefusalCase { "SlicePastTheEnd", "CLIP_SLICE_TO_SAMPLES",
                      []
                      {
                          return jsonObject ({ { "clipId", "c" },
                                               { "slices", juce::Array<juce::var> { jsonObject ({ { "itemId", "x" }, { "inMs", 5000.0 },
                                                                                                  { "durationMs", 100.0 } }) } } });
                      },
                      "SAMPLE_SAVED", "Clip has no audio to export" },
        RefusalCase { "SplitOfUnknownClip", "CLIP_SPLIT_CHANNELS", [] { return splitOf ("nope", { "left" }); },
                      "CHANNEL_SPLIT_FAILED", "Could not decode source file" },
        RefusalCase { "SplitPastTheEnd", "CLIP_SPLIT_CHANNELS", [] { return splitOf ("late", { "left", "right" }); },
                      "CHANNEL_SPLIT_FAILED", "Clip has no audio to export" },
        RefusalCase { "UnknownLibraryItem", "LIBRARY_ITEM_SAVE_AS_SAMPLE",
                      [] { return jsonObject ({ { "libraryItemId", "nope" }, { "itemId", "x" } }); }, "", "" },
        RefusalCase { "SampleWithoutItemId", "CLIP_SAVE_AS_SAMPLE", [] { return jsonObject ({ { "clipId", "c" } }); }, "", "" },
        RefusalCase { "SampleWithEmptyClipId", "CLIP_SAVE_AS_SAMPLE",
                      [] { return jsonObject ({ { "clipId", "" }, { "itemId", "x" } }); }, "", "" },
        RefusalCase { "SlicesNotAnArray", "CLIP_SLICE_TO_SAMPLES",
                      [] { return jsonObject ({ { "clipId", "c" }, { "slices", "all" } }); }, "", "" },
        RefusalCase { "NoSlices", "CLIP_SLICE_TO_SAMPLES",
                      [] { return jsonObject ({ { "clipId", "c" }, { "slices", juce::Array<juce::var>() } }); }, "", "" },
        RefusalCase { "OnlySkippedSlices", "CLIP_SLICE_TO_SAMPLES",
                      []
                      {
                          // The only slice has length 0, so once it is passed over nothing is left
                          // to export.
                          return jsonObject ({ { "clipId", "c" },
                                               { "slices", juce::Array<juce::var> { jsonObject ({ { "itemId", "x" }, { "durationMs", 0.0 } }) } } });
                      },
                      "", "" },
        RefusalCase { "SplitWithoutLeftOrRight", "CLIP_SPLIT_CHANNELS", [] { return splitOf ("c", { "LEFT", "up", 1 }); }, "", "" },
        RefusalCase { "SplitWithNoChannels", "CLIP_SPLIT_CHANNELS", [] { return splitOf ("c", {}); }, "", "" },
        RefusalCase { "SplitWithoutJobId", "CLIP_SPLIT_CHANNELS",
                      [] { return jsonObject ({ { "clipId", "c" }, { "channels", juce::Array<juce::var> { "left" } } }); }, "", "" }),
    test::rowName);
} // namespace
} // namespace quorvalen
