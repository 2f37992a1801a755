// The TRACK structure, mix and automation requests sent by a client over the
// bridge: the replies, the stored document, what the engine then plays
// (rendered offline through the real clip player), and undo and redo of each.
#include "support/BackgroundWork.h"
#include "../engine/clips/ClipWorld.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectIds.h"
#include "project/TrackSync.h"
#include "support/AudioFixtures.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <set>

namespace quorvalen
{
namespace
{
// At this rate a millisecond is exactly 48 samples, so the whole-millisecond times used below
// convert without rounding: 100 ms is 4800 samples, or 75 full blocks of 64.
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 64;
// Long enough that no render below runs off the end of a clip: the latest one starts at 450 ms and
// stops at 550 ms.
constexpr int fileSeconds = 4;

/** A file whose left channel is `level` and right channel -level throughout:
    tracks with different levels tell by their sum which of them sound, and a
    pan or channel mix-up shows as a sign or a level on the wrong side. */
juce::File writeLevelFile (const juce::File& folder, const juce::String& name, float level)
{
    juce::AudioBuffer<float> samples (2, fileSeconds * (int) rateHz);
    samples.clear();
    juce::FloatVectorOperations::fill (samples.getWritePointer (0), level, samples.getNumSamples());
    juce::FloatVectorOperations::fill (samples.getWritePointer (1), -level, samples.getNumSamples());
    const auto file = folder.getChildFile (name + ".wav");
    test::writeWav (file, samples, rateHz);
    return file;
}

// Keeps the points in the order given, without sorting or checking them, so that a case can also
// send a lane out of order. The pair type makes times and values doubles, which matters where
// lanes are compared as JSON text: 1 is written as 1.0 there.
juce::var pointsOf (std::initializer_list<std::pair<double, double>> points)
{
    juce::Array<juce::var> result;
    for (const auto& [timeMs, value] : points)
        result.add (test::jsonObject ({ { "timeMs", timeMs }, { "value", value } }));
    return result;
}

class TrackRequests : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        // The graph is set up before the output is prepared, and the block size and rate given
        // here are the ones renderLevels later pulls with.
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (blockSamples, rateHz);
        // The tests read summed levels such as 0.1 + 0.2 + 0.4 = 0.7 straight from the output, so
        // nothing that reacts to level may sit in between. The change is immediate so that no
        // glide reaches into the first render.
        engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);
    }

    void TearDown() override { engine.getOutputSource().releaseResources(); }

    /** A track holding one clip of a constant file, in the document and the
        engine, as a clip add leaves them; the history starts after it. */
    void addTrackWithClip (const juce::String& trackId, float level)
    {
        const auto file = writeLevelFile (folder, trackId, level);
        // A failed ASSERT leaves only this helper, not the test that called it, so the test goes
        // on and reports further failures that stem from this one.
        ASSERT_TRUE (project.addTrack (trackId, -1));
        LibraryItemRecord record;
        record.itemId = "item-" + trackId;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = fileSeconds * 1000.0;
        record.sampleRateHz = (int) rateHz;
        record.channelCount = 2;
        record.kind = "source";
        // The library item is stored before the clip that refers to it by id. The ids derive from
        // the track's: track "b" holds clip "clip-b", which plays item "item-b", and the tests
        // look clips up by that pattern.
        project.upsertLibraryItem (record);
        ASSERT_TRUE (project.addClip (trackId, "clip-" + trackId, "item-" + trackId, 0, fileSeconds * 1000.0, 0, -1));
        // The engine gets the clip under the same id as the document. The gain is read from the
        // document, so the track has to exist there by now.
        ASSERT_TRUE (clipPlayer.addClip (trackId, "clip-" + trackId, file, 0, 0, fileSeconds * 1000.0,
                                         project.getEffectiveTrackGain (trackId)));
        // This drops the whole history, not just the steps made here. Tests therefore add their
        // tracks first and then send the requests they mean to undo.
        project.clearUndoHistory();
    }

    /** Sends one undoable request and returns what came before the undo state
        that closes its answer (every undoable request ends with one). */
    std::vector<test::WsTestClient::Message> send (const juce::String& type, const juce::var& payload)
    {
        // Reading on until the undo state also empties the queue of this answer, so the next
        // request cannot mistake a late message for its own reply. The wait applies to one message
        // at a time, not to the answer as a whole. On a timeout the test is marked failed and
        // whatever arrived is still returned.
        EXPECT_TRUE (client.send (type, payload));
        std::vector<test::WsTestClient::Message> replies;
        while (auto message = client.nextMessage (waitMs))
        {
            if (message->type == "EDIT_UNDO_STATE")
                return replies;
            replies.push_back (*message);
        }
        ADD_FAILURE() << "no EDIT_UNDO_STATE after " << type;
        return replies;
    }

    /** The one reply of that type among what a request sent; void when none. */
    juce::var reply (const juce::String& type, const juce::var& payload, const juce::String& replyType)
    {
        // The first match wins and the rest of the answer is dropped. A void result gives back the
        // fallback passed to getProperty, so callers choose a fallback that fails their check:
        // false where ok should be true, -1 where a count is expected.
        for (const auto& message : send (type, payload))
            if (message.type == replyType)
                return message.payload;
        return {};
    }

    juce::ValueTree trackNode (const juce::String& trackId) const { return project.findTrack (trackId); }

    /** Plays from `fromMs` for `lengthMs` and gives the mean of each channel
        over the last quarter, once gain and effect glides have settled. */
    std::pair<float, float> renderLevels (double fromMs, double lengthMs)
    {
        const auto total = (int) (lengthMs * rateHz / 1000.0);
        const auto start = (int64_t) (fromMs * rateHz / 1000.0);
        // The clock and the clips are moved to the same sample before the transport is marked as
        // running, so that the first block already plays from the requested place.
        engine.getMasterClock().samplePosition = start;
        clipPlayer.positionAll (start);
        engine.getPlaybackActivity().transportRunning = true;

        juce::AudioBuffer<float> take (2, total), block (2, blockSamples);
        for (int done = 0; done < total; done += blockSamples)
        {
            // Shortens the last block when the length is no multiple of 64, so that the copy below
            // stays inside the take.
            const int n = juce::jmin (blockSamples, total - done);
            // Files are read ahead in the background, while this loop pulls blocks faster than
            // real time. Waiting before each block keeps a slow disk from showing up as silence in
            // the measured level.
            EXPECT_TRUE (clipPlayer.primeClipSources (test::backgroundWorkWaitMs)) << "the read-ahead stalled";
            block.clear();
            engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, n));
            for (int channel = 0; channel < 2; ++channel)
                take.copyFrom (channel, done, block, channel, 0, n);
        }
        engine.getPlaybackActivity().transportRunning = false;
        // For a 100 ms render this averages samples 3600 to 4800, the stretch from 75 to 100 ms
        // after the start. A test that places an event in time has to reckon with that window, not
        // with the start of the render.
        return { meanOf (take, 0, total * 3 / 4, total), meanOf (take, 1, total * 3 / 4, total) };
    }

    static float meanOf (const juce::AudioBuffer<float>& take, int channel, int from, int to)
    {
        // Summed in double so that adding thousands of equal float samples does not build up a
        // rounding error. An empty range divides by 1 and gives 0.
        double sum = 0.0;
        for (int i = from; i < to; ++i)
            sum += take.getSample (channel, i);
        return (float) (sum / juce::jmax (1, to - from));
    }

    /** The left level of a short render from the start. */
    float leftLevel() { return renderLevels (0.0, 100.0).first; }
};

//==============================================================================
TEST_F (TrackRequests, AddRenameAndRemoveKeepDocumentAndEngineTogether)
{
    const auto added = reply ("TRACK_ADD", test::jsonObject ({ { "trackId", "t1" }, { "name", "  Drums " }, { "colorIndex", 3 } }), "TRACK_ADDED");
    // The list is compared in order, so this pins the sequence of the keys as well as their names.
    EXPECT_EQ (test::keysOf (added), (std::vector<std::string> { "trackId", "ok" }));
    EXPECT_TRUE ((bool) added.getProperty ("ok", false));
    EXPECT_EQ (trackNode ("t1").getProperty (ProjectIds::name).toString(), "Drums");
    EXPECT_EQ ((int) trackNode ("t1").getProperty (ProjectIds::colorIndex), 3);

    // An existing track is acknowledged but keeps its name.
    EXPECT_TRUE ((bool) reply ("TRACK_ADD", test::jsonObject ({ { "trackId", "t1" }, { "name", "Bass" } }), "TRACK_ADDED").getProperty ("ok", false));
    EXPECT_EQ (trackNode ("t1").getProperty (ProjectIds::name).toString(), "Drums");

    // A name of blanks only is empty once trimmed and is ignored: the answer holds nothing but the
    // undo state, and the old name stays.
    EXPECT_TRUE (send ("TRACK_RENAME", test::jsonObject ({ { "trackId", "t1" }, { "name", "   " } })).empty());
    EXPECT_EQ (trackNode ("t1").getProperty (ProjectIds::name).toString(), "Drums");
    send ("TRACK_RENAME", test::jsonObject ({ { "trackId", "t1" }, { "name", " Keys" } }));
    EXPECT_EQ (trackNode ("t1").getProperty (ProjectIds::name).toString(), "Keys");

    addTrackWithClip ("t2", 0.25f);
    // Markers go straight into the document here, since only what a track removal does to them is
    // under test.
    project.addMarker ("m1", 100);
    project.addMarker ("m2", 900);

    // Markers stay while a track remains; the last track takes them along.
    const auto removed = reply ("TRACK_REMOVE", test::jsonObject ({ { "trackId", "t2" } }), "TRACK_REMOVED");
    // The reply is compared as one line of JSON, so key order and number format count too. Track
    // t1 still exists at this point, hence zero cleared markers.
    EXPECT_EQ (juce::JSON::toString (removed, true), R"({"trackId": "t2", "ok": true, "markersCleared": 0})");
    EXPECT_FALSE (clipPlayer.hasClip ("clip-t2"));
    EXPECT_EQ (project.getMarkerCount(), 2);

    // The selection is kept in the document and the loop in the transport. Both are set so that
    // the checks after the removal can show that each was cleared.
    project.setTimelineSelection (TimelineSelection { 100, 900, true });
    transport.setTimelineLoop ({ 100, 900, true });
    const auto last = reply ("TRACK_REMOVE", test::jsonObject ({ { "trackId", "t1" } }), "TRACK_REMOVED");
    EXPECT_EQ ((int) last.getProperty ("markersCleared", -1), 2);
    EXPECT_EQ (project.getMarkerCount(), 0);
    EXPECT_FALSE (project.getTimelineSelection().has_value());
    EXPECT_FALSE (transport.getTimelineLoop().enabled);

    // The track is already gone, so the same request is still answered, but with ok false and no
    // markers counted.
    const auto missing = reply ("TRACK_REMOVE", test::jsonObject ({ { "trackId", "t1" } }), "TRACK_REMOVED");
    EXPECT_EQ (juce::JSON::toString (missing, true), R"({"trackId": "t1", "ok": false, "markersCleared": 0})");
}

//==============================================================================
// Client numbers that a float or int cannot hold are clamped first.

struct ClientNumberCase
{
    const char* name;
    const char* type;
    const char* field;
    juce::var sent;
    // ProjectIds::id marks a reorder row. Nothing is looked up under it; the expected value is
    // then the index at which the track ends.
    juce::Identifier property;  // where the document keeps it
    juce::var expected;         // void: not stored
};

class TrackClientNumbers : public TrackRequests, public testing::WithParamInterface<ClientNumberCase> {};

// Sends one request holding a single extreme or oddly typed field and then reads the result from
// the document, not from the reply. The three tracks give a reorder a range of 0 to 2 to be
// clamped to.
TEST_P (TrackClientNumbers, AreClampedBeforeTheyAreNarrowed)
{
    const auto& c = GetParam();
    project.addTrack ("t1", -1);
    project.addTrack ("t2", -1);
    project.addTrack ("t3", -1);

    // An add needs an id that is not taken, because adding an existing track changes nothing on
    // it.
    const bool addsTrack = juce::String (c.type) == "TRACK_ADD";
    send (c.type, test::jsonObject ({ { "trackId", addsTrack ? "new" : "t1" }, { c.field, c.sent } }));

    if (c.property == ProjectIds::id)  // a reorder: where t1 ended
    {
        EXPECT_EQ (project.getTrackIds().indexOf ("t1"), (int) c.expected);
        return;
    }
    const auto node = trackNode (addsTrack ? "new" : "t1");
    ASSERT_TRUE (node.isValid());
    // A void expectation asks for the property to be absent. Comparing numbers would not show
    // that, since a missing property also converts to 0.
    if (c.expected.isVoid())
        EXPECT_FALSE (node.hasProperty (c.property)) << node.getProperty (c.property).toString();
    else
        EXPECT_EQ ((double) node.getProperty (c.property), (double) c.expected);
}

// A double holds the largest int exactly, so the comparison with the stored colour needs no
// tolerance.
const auto intMax = (double) std::numeric_limits<int>::max();

// The two large colours are picked for what plain narrowing to 32 bits would make of them:
// 4294967298 is 2^32 + 2 and would become 2, and -4294967295 would become 1, both believable
// colours. Clamping gives the largest int for the first and a negative number, which is not
// stored, for the second. The gain 0.7 is expected as 0.7f widened to double because it passes
// through a float.
INSTANTIATE_TEST_SUITE_P (
    Cases, TrackClientNumbers,
    testing::Values (
        ClientNumberCase { "colourIndex", "TRACK_ADD", "colorIndex", 3, ProjectIds::colorIndex, 3 },
        ClientNumberCase { "colourAsDoubleIsNone", "TRACK_ADD", "colorIndex", 3.0, ProjectIds::colorIndex, {} },
        ClientNumberCase { "colourBeyondInt", "TRACK_ADD", "colorIndex", (juce::int64) 4294967298LL, ProjectIds::colorIndex, intMax },
        ClientNumberCase { "colourFarBelowZero", "TRACK_ADD", "colorIndex", (juce::int64) -4294967295LL, ProjectIds::colorIndex, {} },
        ClientNumberCase { "gainAsFloat", "TRACK_GAIN", "gain", 0.7, ProjectIds::gain, (double) 0.7f },
        ClientNumberCase { "gainHuge", "TRACK_GAIN", "gain", 1.0e300, ProjectIds::gain, maxTrackGain },
        ClientNumberCase { "gainAboveRange", "TRACK_GAIN", "gain", 4.5, ProjectIds::gain, maxTrackGain },
        ClientNumberCase { "gainNegative", "TRACK_GAIN", "gain", -1.0e300, ProjectIds::gain, 0.0 },
        ClientNumberCase { "panHuge", "TRACK_SET_PAN", "pan", -1.0e300, ProjectIds::pan, -1.0 },
        ClientNumberCase { "levelerHuge", "TRACK_SET_LEVELER", "amount", 1.0e300, ProjectIds::levelerAmount, 1.0 },
        ClientNumberCase { "toneHuge", "TRACK_SET_TONE", "bassDb", 1.0e300, ProjectIds::toneBassDb, 15.0 },
        ClientNumberCase { "crusherBitsHuge", "TRACK_SET_BIT_CRUSHER", "bits", -1.0e300, ProjectIds::bitCrusherBits, 1 },
        ClientNumberCase { "reorderHuge", "TRACK_REORDER", "newIndex", 1.0e300, ProjectIds::id, 2 },
        ClientNumberCase { "reorderHugeNegative", "TRACK_REORDER", "newIndex", -1.0e300, ProjectIds::id, 0 }),
    test::rowName);

//==============================================================================
TEST_F (TrackRequests, GainMuteAndSoloFollowTheEffectiveGainRuleInTheEngine)
{
    // Levels 0.1, 0.2 and 0.4: every sum of them names the tracks that sound.
    addTrackWithClip ("a", 0.1f);
    addTrackWithClip ("b", 0.2f);
    addTrackWithClip ("c", 0.4f);
    // The baseline with all three tracks at unity gain: 0.1 + 0.2 + 0.4.
    EXPECT_NEAR (leftLevel(), 0.7f, 1e-3f);

    struct Step
    {
        const char* type;
        juce::var payload;
        const char* replyType;
        float expectedLeft;
    };
    // The steps build on one another, so their order matters. Gain 0.5 on c gives 0.1 + 0.2 + 0.2
    // = 0.5; solo a leaves 0.1, and solo b adds 0.2. Muting a leaves b alone, and lifting b's solo
    // leaves silence, because a is still soloed but muted. Without any solo b and c give 0.4, and
    // unmuting a restores 0.5.
    const Step steps[] = {
        { "TRACK_GAIN", test::jsonObject ({ { "trackId", "c" }, { "gain", 0.5 } }), "TRACK_GAIN_APPLIED", 0.5f },
        { "TRACK_SOLO", test::jsonObject ({ { "trackId", "a" }, { "soloed", true } }), "TRACK_SOLO_APPLIED", 0.1f },
        { "TRACK_SOLO", test::jsonObject ({ { "trackId", "b" }, { "soloed", true } }), "TRACK_SOLO_APPLIED", 0.3f },
        // Mute wins over solo.
        { "TRACK_MUTE", test::jsonObject ({ { "trackId", "a" }, { "muted", true } }), "TRACK_MUTE_APPLIED", 0.2f },
        { "TRACK_SOLO", test::jsonObject ({ { "trackId", "b" }, { "soloed", false } }), "TRACK_SOLO_APPLIED", 0.0f },
        { "TRACK_SOLO", test::jsonObject ({ { "trackId", "a" }, { "soloed", false } }), "TRACK_SOLO_APPLIED", 0.4f },
        { "TRACK_MUTE", test::jsonObject ({ { "trackId", "a" }, { "muted", false } }), "TRACK_MUTE_APPLIED", 0.5f },
    };

    // Entry 0 is the level before any step and entry i + 1 the level after step i. Undoing step i
    // must therefore give entry i, and redoing it entry i + 1.
    std::vector<float> levels { 0.7f };
    for (const auto& step : steps)
    {
        SCOPED_TRACE (juce::JSON::toString (step.payload, true).toStdString());
        EXPECT_TRUE ((bool) reply (step.type, step.payload, step.replyType).getProperty ("ok", false));
        EXPECT_NEAR (leftLevel(), step.expectedLeft, 1e-3f);
        levels.push_back (step.expectedLeft);
    }
    // The fallback is true, so a missing reply fails as well. The refused request must leave no
    // undo step behind, or the first undo below would be spent on it and the levels would be off
    // by one.
    EXPECT_FALSE ((bool) reply ("TRACK_MUTE", test::jsonObject ({ { "trackId", "x" }, { "muted", true } }), "TRACK_MUTE_APPLIED").getProperty ("ok", true));

    // Each step undone and redone brings back what the engine played then.
    for (int i = (int) levels.size() - 2; i >= 0; --i)
    {
        send ("EDIT_UNDO", {});
        EXPECT_NEAR (leftLevel(), levels[(size_t) i], 1e-3f) << "after undoing step " << i;
    }
    for (size_t i = 1; i < levels.size(); ++i)
    {
        send ("EDIT_REDO", {});
        EXPECT_NEAR (leftLevel(), levels[i], 1e-3f) << "after redoing step " << i - 1;
    }
}

// Among thousands of tracks each solo and mute leaves exactly the tracks the
// rule names audible: never a muted one, and while any track is soloed only
// the soloed ones.
TEST_F (TrackRequests, SoloAndMuteAmongThousandsOfTracksLeaveExactlyTheRightTracksAudible)
{
    addTrackWithClip ("a", 0.1f);
    addTrackWithClip ("b", 0.2f);
    addTrackWithClip ("c", 0.4f);
    // These tracks hold no clips and never add to the rendered level. Whether they are audible can
    // only be asked of the clip player, which is why each step checks both the flags and the
    // sound.
    constexpr int emptyTracks = 3000;
    for (int i = 0; i < emptyTracks; ++i)
        ASSERT_TRUE (project.addTrack ("e" + juce::String (i), -1));
    // The empty tracks were added after the last helper call had cleared the history, so it is
    // cleared once more to leave only the steps below to undo.
    project.clearUndoHistory();
    const auto trackIds = project.getTrackIds();

    struct Step
    {
        const char* type;
        const char* trackId;
        bool on;
        // The complete sets as they stand after the step, not what the step changes.
        std::set<juce::String> soloed, muted;
        float expectedLeft;
    };
    // Soloing the clipless e1500 silences all three sounding tracks, so the level is 0. Adding b's
    // solo brings 0.2, and muting e7 cannot be heard. Once no solo is left, all three sound at
    // 0.7, and muting a takes that to 0.6.
    const Step steps[] = {
        { "TRACK_SOLO", "e1500", true, { "e1500" }, {}, 0.0f },
        { "TRACK_SOLO", "b", true, { "e1500", "b" }, {}, 0.2f },
        { "TRACK_MUTE", "e7", true, { "e1500", "b" }, { "e7" }, 0.2f },
        { "TRACK_SOLO", "e1500", false, { "b" }, { "e7" }, 0.2f },
        { "TRACK_SOLO", "b", false, {}, { "e7" }, 0.7f },
        { "TRACK_MUTE", "a", true, {}, { "e7", "a" }, 0.6f },
        { "TRACK_SOLO", "e2999", true, { "e2999" }, { "e7", "a" }, 0.0f },
        { "TRACK_SOLO", "e2999", false, {}, { "e7", "a" }, 0.6f },
    };
    const auto expectAudible = [&] (const std::set<juce::String>& soloed, const std::set<juce::String>& muted)
    {
        // Mismatches are counted and only the first is named, so a broken rule gives one readable
        // failure instead of thousands.
        int wrong = 0;
        juce::String firstWrong;
        for (const auto& trackId : trackIds)
        {
            const bool audible = muted.count (trackId) == 0 && (soloed.empty() || soloed.count (trackId) != 0);
            // The counter is raised only when the flags differ, because && skips its right side
            // otherwise. Comparing its old value with 0 picks out the first mismatch.
            if (clipPlayer.isTrackAudible (trackId) != audible && wrong++ == 0)
                firstWrong = trackId;
        }
        EXPECT_EQ (wrong, 0) << "tracks wrongly audible or silent, the first " << firstWrong;
    };

    for (const auto& step : steps)
    {
        const bool solo = juce::String (step.type) == "TRACK_SOLO";
        SCOPED_TRACE (juce::String (step.type) + " " + step.trackId + (step.on ? " on" : " off"));
        const auto payload = test::jsonObject ({ { "trackId", step.trackId }, { solo ? "soloed" : "muted", step.on } });
        EXPECT_TRUE ((bool) reply (step.type, payload, solo ? "TRACK_SOLO_APPLIED" : "TRACK_MUTE_APPLIED")
                         .getProperty ("ok", false));
        expectAudible (step.soloed, step.muted);
        EXPECT_NEAR (leftLevel(), step.expectedLeft, 1e-3f);
    }
    for (size_t i = 0; i < std::size (steps); ++i)
        send ("EDIT_UNDO", {});
    // With all steps undone nothing is muted or soloed, so all tracks must be audible again.
    expectAudible ({}, {});
    EXPECT_NEAR (leftLevel(), 0.7f, 1e-3f);
}

// Lifting a solo during playback switches on every other track at once; each
// of their clips reads from a file that cannot be read yet. The request waits
// one shared deadline for all of them, not one per track.
TEST_F (TrackRequests, ASoloLiftedDuringPlaybackWaitsOneDeadlineForAllTracks)
{
    // Outlives the fixture: the read-ahead thread may still be reading a
    // slow clip while the engine is torn down after the test.
    static juce::WaitableEvent released (true);
    // The event is static and keeps its signalled state from an earlier run in the same process,
    // so it is closed again before any reader is made. It is a manual-reset event: one signal lets
    // all waiting readers through and stays set.
    released.reset();
    // Signals from a destructor, so the readers are let go even when a failed ASSERT leaves the
    // test early.
    const struct Release { juce::WaitableEvent& event; ~Release() { event.signal(); } } releaseAtEnd { released };
    addTrackWithClip ("lead", 0.1f);
    constexpr int slowTracks = 4;
    for (int i = 0; i < slowTracks; ++i)
    {
        const auto trackId = "slow" + juce::String (i);
        ASSERT_TRUE (project.addTrack (trackId, -1));
        ASSERT_TRUE (clipPlayer.addClipWithReader (trackId, "clip-" + trackId,
                                                   std::make_unique<test::GatedRampReader> (released), folder, 0, 0, 0,
                                                   1.0f));
    }
    project.clearUndoHistory();
    EXPECT_TRUE ((bool) reply ("TRACK_SOLO", test::jsonObject ({ { "trackId", "lead" }, { "soloed", true } }),
                               "TRACK_SOLO_APPLIED").getProperty ("ok", false));
    // Playback starts only after the solo is in place. The slow tracks are silent until then, and
    // the request timed below is the one that switches them on.
    engine.getPlaybackActivity().transportRunning = true;

    const auto start = juce::Time::getMillisecondCounterHiRes();
    // The readers stay blocked until the test ends, so this request can only run into its
    // deadline. It must still succeed and leave the tracks audible.
    EXPECT_TRUE ((bool) reply ("TRACK_SOLO", test::jsonObject ({ { "trackId", "lead" }, { "soloed", false } }),
                               "TRACK_SOLO_APPLIED").getProperty ("ok", false));
    const auto elapsedMs = juce::Time::getMillisecondCounterHiRes() - start;
    // Four tracks waiting one after another would take about four budgets, a shared deadline about
    // one. The limit of two leaves room for the round trip over the bridge.
    EXPECT_LT (elapsedMs, 2.0 * ClipPlayer::primeBudgetMs) << "each track waited on its own";
    for (int i = 0; i < slowTracks; ++i)
        EXPECT_TRUE (clipPlayer.isTrackAudible ("slow" + juce::String (i)));
    engine.getPlaybackActivity().transportRunning = false;
}

TEST_F (TrackRequests, UndoingARemovalBringsTheTrackAndItsClipsBackToTheEngine)
{
    addTrackWithClip ("a", 0.1f);
    addTrackWithClip ("b", 0.2f);
    send ("TRACK_SET_PAN", test::jsonObject ({ { "trackId", "b" }, { "pan", -1 } }));
    const auto [left, right] = renderLevels (0.0, 100.0);
    // A centred track plays at unity and a hard-left one at the square root of 2 on the left and
    // nothing on the right. That gives 0.1 + 0.2 * 1.414 = 0.383 on the left, and on the right
    // only a's -0.1.
    EXPECT_NEAR (left, 0.1f + 0.2f * std::sqrt (2.0f), 1e-3f);
    EXPECT_NEAR (right, -0.1f, 1e-3f);

    send ("TRACK_REMOVE", test::jsonObject ({ { "trackId", "b" } }));
    EXPECT_NEAR (leftLevel(), 0.1f, 1e-3f);

    // The frontend redraws from the whole state and learns the dirty flag.
    const auto undone = send ("EDIT_UNDO", {});
    // Exactly these two messages, in this order, come before the undo state that send strips off.
    ASSERT_EQ (undone.size(), 2u);
    EXPECT_EQ (undone[0].type, "PROJECT_STATE");
    EXPECT_TRUE ((bool) undone[0].payload.getProperty ("softReplace", false));
    EXPECT_EQ (undone[1].type, "PROJECT_DIRTY");
    ASSERT_TRUE (project.hasTrack ("b"));
    EXPECT_TRUE (clipPlayer.hasClip ("clip-b"));
    EXPECT_NEAR (leftLevel(), 0.1f + 0.2f * std::sqrt (2.0f), 1e-3f) << "the clip and its pan are back";

    // The second undo reaches the pan, the step before the removal, so b is centred again: 0.1 +
    // 0.2.
    send ("EDIT_UNDO", {});
    EXPECT_NEAR (leftLevel(), 0.3f, 1e-3f) << "the pan is undone";

    // The first redo brings back the pan and the second the removal, which takes the clip out of
    // the engine again.
    send ("EDIT_REDO", {});
    send ("EDIT_REDO", {});
    EXPECT_FALSE (clipPlayer.hasClip ("clip-b"));
    EXPECT_NEAR (leftLevel(), 0.1f, 1e-3f);
    EXPECT_TRUE (send ("EDIT_REDO", {}).empty()) << "nothing left to redo: only the undo state";
}

TEST_F (TrackRequests, AClipBroughtBackByUndoKeepsItsPlaybackSettings)
{
    addTrackWithClip ("a", 0.4f);
    // Two equal points, at the start and the end of the file, hold the gain at 0.5 throughout, so
    // the clip's 0.4 sounds as 0.2.
    juce::Array<juce::var> halfGain { test::jsonObject ({ { "timeMs", 0 }, { "gain", 0.5 } }),
                                      test::jsonObject ({ { "timeMs", fileSeconds * 1000.0 }, { "gain", 0.5 } }) };
    // Set directly in both places, since no request is sent that would carry the envelope from the
    // document to the engine.
    ASSERT_TRUE (project.setClipEnvelopePoints ("clip-a", halfGain));
    ASSERT_TRUE (clipPlayer.setClipEnvelope ("clip-a", halfGain));
    // Leaves the removal as the only step to undo; the envelope itself must not be undoable here.
    project.clearUndoHistory();
    EXPECT_NEAR (leftLevel(), 0.2f, 1e-3f);

    send ("TRACK_REMOVE", test::jsonObject ({ { "trackId", "a" } }));
    send ("EDIT_UNDO", {});
    ASSERT_TRUE (clipPlayer.hasClip ("clip-a"));
    EXPECT_NEAR (leftLevel(), 0.2f, 1e-3f) << "the clip came back without its envelope";
}

TEST_F (TrackRequests, EffectSettingsReachTheEngineAndUndoTakesThemBack)
{
    addTrackWithClip ("a", 0.25f);

    // The filter's high-pass end takes the constant signal away entirely.
    send ("TRACK_SET_TONE", test::jsonObject ({ { "trackId", "a" }, { "filter", 1 } }));
    // A constant signal is 0 Hz, which a high-pass filter removes. The render is four times the
    // usual length, so the mean covers 300 to 400 ms and the filter has settled by then.
    EXPECT_NEAR (renderLevels (0.0, 400.0).first, 0.0f, 1e-3f);

    send ("EDIT_UNDO", {});
    EXPECT_NEAR (renderLevels (0.0, 400.0).first, 0.25f, 1e-3f);
    send ("EDIT_REDO", {});
    EXPECT_NEAR (renderLevels (0.0, 400.0).first, 0.0f, 1e-3f);
}

//==============================================================================
// Every mix setting is stored only away from its default, answers only when
// it changed, and a value at its default removes the property again.

struct MixCase
{
    const char* name;
    const char* type;
    const char* replyType;
    juce::var set;           // payload fields besides the track id
    juce::Identifier property;
    // The value after clamping and rounding, which may differ from the one sent: a pan of 2 is
    // stored as 1.
    double stored;
    juce::var backToDefault;
};

class TrackMixSettings : public TrackRequests, public testing::WithParamInterface<MixCase> {};

// Walks one setting through four stages: a change is answered and stored, the same request again
// gets no reply, the default removes the property, and an undo brings the stored value back.
TEST_P (TrackMixSettings, AreStoredSparselyAndAnsweredOnlyWhenChanged)
{
    const auto& c = GetParam();
    project.addTrack ("t1", -1);

    const auto withTrack = [] (const juce::var& fields)
    {
        // Builds a new object on each call. Copies of a juce::var share the object they hold, so
        // adding the track id to the passed fields would change the test case itself.
        auto payload = test::jsonObject ({ { "trackId", "t1" } });
        for (const auto& property : fields.getDynamicObject()->getProperties())
            payload.getDynamicObject()->setProperty (property.name, property.value);
        return payload;
    };

    const auto first = reply (c.type, withTrack (c.set), c.replyType);
    EXPECT_TRUE ((bool) first.getProperty ("ok", false)) << juce::JSON::toString (first, true);
    EXPECT_NEAR ((double) trackNode ("t1").getProperty (c.property), c.stored, 1e-6);

    EXPECT_TRUE (send (c.type, withTrack (c.set)).empty()) << "unchanged: no reply";

    // A gesture of its own: rapid edits of one track would otherwise join one undo step.
    auto reset = withTrack (c.backToDefault);
    // Makes the reset a separate undo step, so that the undo below takes back the reset alone and
    // not the first change with it.
    reset.getDynamicObject()->setProperty ("gestureId", "reset");
    EXPECT_FALSE (reply (c.type, reset, c.replyType).isVoid());
    EXPECT_FALSE (trackNode ("t1").hasProperty (c.property));

    send ("EDIT_UNDO", {});
    EXPECT_NEAR ((double) trackNode ("t1").getProperty (c.property), c.stored, 1e-6);
}

INSTANTIATE_TEST_SUITE_P (
    Cases, TrackMixSettings,
    testing::Values (
        MixCase { "pan", "TRACK_SET_PAN", "TRACK_PAN_APPLIED", test::jsonObject ({ { "pan", 2 } }), ProjectIds::pan, 1.0,
                  test::jsonObject ({ { "pan", 0.00005 } }) },
        MixCase { "reverbSend", "TRACK_SET_SENDS", "TRACK_SENDS_APPLIED", test::jsonObject ({ { "reverbSend", 0.5 }, { "delaySend", 0 } }),
                  ProjectIds::sendReverb, 0.5, test::jsonObject ({ { "reverbSend", 0 }, { "delaySend", 0 } }) },
        MixCase { "delaySend", "TRACK_SET_SENDS", "TRACK_SENDS_APPLIED", test::jsonObject ({ { "reverbSend", 0 }, { "delaySend", 1.5 } }),
                  ProjectIds::sendDelay, 1.0, test::jsonObject ({ { "reverbSend", 0 }, { "delaySend", 0 } }) },
        MixCase { "toneBass", "TRACK_SET_TONE", "TRACK_TONE_APPLIED", test::jsonObject ({ { "bassDb", 20 } }), ProjectIds::toneBassDb, 15.0,
                  test::jsonObject ({ { "bassDb", 0 } }) },
        MixCase { "toneMid", "TRACK_SET_TONE", "TRACK_TONE_APPLIED", test::jsonObject ({ { "midDb", -6 } }), ProjectIds::toneMidDb, -6.0,
                  test::jsonObject ({ { "midDb", 0.0005 } }) },
        MixCase { "toneTreble", "TRACK_SET_TONE", "TRACK_TONE_APPLIED", test::jsonObject ({ { "trebleDb", 3 } }), ProjectIds::toneTrebleDb, 3.0,
                  test::jsonObject ({ { "trebleDb", 0 } }) },
        MixCase { "toneFilter", "TRACK_SET_TONE", "TRACK_TONE_APPLIED", test::jsonObject ({ { "filter", -0.5 } }), ProjectIds::toneFilter, -0.5,
                  test::jsonObject ({ { "filter", 0 } }) },
        MixCase { "leveler", "TRACK_SET_LEVELER", "TRACK_LEVELER_APPLIED", test::jsonObject ({ { "amount", 1.5 } }), ProjectIds::levelerAmount, 1.0,
                  test::jsonObject ({ { "amount", 0 } }) },
        MixCase { "punch", "TRACK_SET_PUNCH", "TRACK_PUNCH_APPLIED", test::jsonObject ({ { "amount", 0.25 } }), ProjectIds::punchAmount, 0.25,
                  test::jsonObject ({ { "amount", -1 } }) },
        MixCase { "saturationDrive", "TRACK_SET_SATURATION", "TRACK_SATURATION_APPLIED", test::jsonObject ({ { "drive", 0.75 } }),
                  ProjectIds::saturationDrive, 0.75, test::jsonObject ({ { "drive", 0 } }) },
        MixCase { "saturationMix", "TRACK_SET_SATURATION", "TRACK_SATURATION_APPLIED", test::jsonObject ({ { "mix", 0.5 } }),
                  ProjectIds::saturationMix, 0.5, test::jsonObject ({ { "mix", 1 } }) },
        MixCase { "crusherRate", "TRACK_SET_BIT_CRUSHER", "TRACK_BIT_CRUSHER_APPLIED", test::jsonObject ({ { "rate", 0.001 } }),
                  ProjectIds::bitCrusherRate, (double) 0.01f, test::jsonObject ({ { "rate", 1 } }) },
        MixCase { "crusherBits", "TRACK_SET_BIT_CRUSHER", "TRACK_BIT_CRUSHER_APPLIED", test::jsonObject ({ { "bits", 7.5 } }),
                  ProjectIds::bitCrusherBits, 8.0, test::jsonObject ({ { "bits", 40 } }) },
        MixCase { "crusherBoost", "TRACK_SET_BIT_CRUSHER", "TRACK_BIT_CRUSHER_APPLIED", test::jsonObject ({ { "boost", 0.5 } }),
                  ProjectIds::bitCrusherBoost, 0.5, test::jsonObject ({ { "boost", -1 } }) },
        MixCase { "crusherMix", "TRACK_SET_BIT_CRUSHER", "TRACK_BIT_CRUSHER_APPLIED", test::jsonObject ({ { "mix", 2 } }),
                  ProjectIds::bitCrusherMix, 1.0, test::jsonObject ({ { "mix", 0 } }) }),
    test::rowName);

TEST_F (TrackRequests, ToneAndCrusherRepliesCarryTheWholeSettingReadBack)
{
    project.addTrack ("t1", -1);
    send ("TRACK_SET_TONE", test::jsonObject ({ { "trackId", "t1" }, { "midDb", -3 }, { "filter", 0.25 } }));
    // This request names only the bass. The mid and filter from the request before must survive it
    // and appear in the reply, which shows the whole setting.
    const auto tone = reply ("TRACK_SET_TONE", test::jsonObject ({ { "trackId", "t1" }, { "bassDb", 2 } }), "TRACK_TONE_APPLIED");
    EXPECT_EQ (juce::JSON::toString (tone, true),
               R"({"trackId": "t1", "bassDb": 2.0, "midDb": -3.0, "trebleDb": 0.0, "filter": 0.25, "ok": true})");

    // 0.2 bits is raised to 1 and written as a whole number, while the other fields are doubles.
    // The fields not sent come back at their defaults.
    const auto crusher = reply ("TRACK_SET_BIT_CRUSHER", test::jsonObject ({ { "trackId", "t1" }, { "bits", 0.2 } }), "TRACK_BIT_CRUSHER_APPLIED");
    EXPECT_EQ (juce::JSON::toString (crusher, true), R"({"trackId": "t1", "rate": 1.0, "bits": 1, "boost": 0.0, "mix": 0.0, "ok": true})");
}

//==============================================================================
// Automation lanes.

struct LaneCase
{
    const char* name;
    const char* paramId;
    juce::var points;
    juce::var stored;  // the lane's points as answered and kept; void: refused, nothing answered
};

class TrackAutomationLanes : public TrackRequests, public testing::WithParamInterface<LaneCase> {};

// Sends one lane and checks it twice, in the reply and in the document. A refused lane gets no
// reply of its own and leaves no automation property on the track.
TEST_P (TrackAutomationLanes, AreValidatedAndStoredNormalised)
{
    const auto& c = GetParam();
    project.addTrack ("t1", -1);
    const auto replies = send ("TRACK_SET_AUTOMATION", test::jsonObject ({ { "trackId", "t1" }, { "paramId", c.paramId }, { "points", c.points } }));

    if (c.stored.isVoid())
    {
        EXPECT_TRUE (replies.empty());
        EXPECT_FALSE (trackNode ("t1").hasProperty (ProjectIds::automation));
        return;
    }
    ASSERT_EQ (replies.size(), 1u);
    EXPECT_EQ (replies[0].type, "TRACK_AUTOMATION_APPLIED");
    // Both sides are compared as text, which covers order, number of points and number type at
    // once.
    EXPECT_EQ (juce::JSON::toString (replies[0].payload.getProperty ("points", {}), true), juce::JSON::toString (c.stored, true));
    EXPECT_EQ (juce::JSON::toString (juce::var (project.getAutomationLanePoints ("t1", c.paramId)), true),
               juce::JSON::toString (c.stored, true));
}

// One bad point refuses the whole lane, as with the value sent as text or two points 0.0005 ms
// apart. Values out of range are clamped instead: bits 0, 7.5 and 40 become 1, 8 and 16. A level
// is in dB, from -120 up to 20 * log10(4), about 12.04. A time of -50 is raised to 0 and sorted to
// the front.
INSTANTIATE_TEST_SUITE_P (
    Cases, TrackAutomationLanes,
    testing::Values (
        LaneCase { "sortedAndRaisedToZero", "pan", pointsOf ({ { 1000, -0.4 }, { -50, 0.2 } }), pointsOf ({ { 0, 0.2 }, { 1000, -0.4 } }) },
        LaneCase { "onePointIsNoLane", "pan", pointsOf ({ { 0, 0.2 } }), {} },
        LaneCase { "pointsTooClose", "pan", pointsOf ({ { 10, 0 }, { 10.0005, 1 } }), {} },
        LaneCase { "valueAsTextIsNoNumber", "pan",
                   juce::JSON::parse (R"([{"timeMs": 0, "value": 0.5}, {"timeMs": 10, "value": "0.25"}])"), {} },
        LaneCase { "crusherBitsRounded", "bitCrusherBits", pointsOf ({ { 0, 0 }, { 10, 7.5 }, { 20, 40 } }),
                   pointsOf ({ { 0, 1 }, { 10, 8 }, { 20, 16 } }) },
        LaneCase { "crusherRateClampedBeforeNarrowing", "bitCrusherRate", pointsOf ({ { 0, -1.0e300 }, { 10, 0.5 } }),
                   pointsOf ({ { 0, (double) 0.01f }, { 10, 0.5 } }) },
        LaneCase { "reverbSendClamped", "reverbSend", pointsOf ({ { 0, -1 }, { 10, 3 } }), pointsOf ({ { 0, 0 }, { 10, 1 } }) },
        LaneCase { "delaySendClamped", "delaySend", pointsOf ({ { 0, 0.5 }, { 10, 1.0e300 } }), pointsOf ({ { 0, 0.5 }, { 10, 1 } }) },
        LaneCase { "levelClampedToTheGainRange", "level", pointsOf ({ { 0, -500 }, { 10, 50 } }),
                   pointsOf ({ { 0, -120 }, { 10, 20.0 * std::log10 (4.0) } }) }),
    test::rowName);

TEST_F (TrackRequests, AutomationLanesPlayInTheEngineAndFollowUndoAndTempo)
{
    addTrackWithClip ("a", 0.25f);

    // -6.02 dB throughout halves the level.
    send ("TRACK_SET_AUTOMATION", test::jsonObject ({ { "trackId", "a" }, { "paramId", "level" },
                                                      { "points", pointsOf ({ { 0, -6.0206 }, { 4000, -6.0206 } }) } }));
    // 10^(-6.0206 / 20) is 0.5, so 0.25 becomes 0.125.
    EXPECT_NEAR (leftLevel(), 0.125f, 1e-3f);
    send ("EDIT_UNDO", {});
    EXPECT_NEAR (leftLevel(), 0.25f, 1e-3f);
    send ("EDIT_REDO", {});
    EXPECT_NEAR (leftLevel(), 0.125f, 1e-3f);

    // Silence from 200 ms on; half the tempo moves it to 400 ms, in the
    // document and in what the engine plays.
    send ("TRACK_SET_AUTOMATION", test::jsonObject ({ { "trackId", "a" }, { "paramId", "level" },
                                                      { "points", pointsOf ({ { 0, 0 }, { 200, 0 }, { 201, -120 }, { 4000, -120 } }) } }));
    // The mean is taken from 325 to 350 ms, well after the drop at 201 ms.
    EXPECT_NEAR (renderLevels (250.0, 100.0).first, 0.0f, 1e-4f);

    // Called directly with both tempos, not through a request. Times are multiplied by 120 / 60 =
    // 2, and the result counts the one lane that was moved.
    EXPECT_EQ (rescaleAutomationForTempo (services, 120.0, 60.0), 1);
    // The third point, the first silent one, moves from 201 to 402 ms.
    EXPECT_EQ ((double) project.getAutomationLanePoints ("a", "level")[2].getProperty ("timeMs", {}), 402.0);
    // The same window as before now lies ahead of the drop and plays at full level. The next
    // render is measured from 525 to 550 ms, past 402, and is silent, which shows that the engine
    // follows the moved points too.
    EXPECT_NEAR (renderLevels (250.0, 100.0).first, 0.25f, 1e-3f);
    EXPECT_NEAR (renderLevels (450.0, 100.0).first, 0.0f, 1e-4f);
}

} // namespace
} // namespace quorvalen
