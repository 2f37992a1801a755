// The CLIP requests that change a clip on the timeline, through the backend's
// dispatcher with a client on the bridge: what the document stores, what the
// engine then plays (rendered offline and compared with a clip the clip
// player was given the same change directly), the replies, undo and redo of
// each edit, and requests that must change nothing.
#include "engine/clips/ClipPlayer.h"
#include "project/ArrangementWorld.h"
#include "project/EditHistory.h"
#include "project/ProjectIds.h"
#include "project/TrackSync.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <cmath>
#include <functional>
#include <vector>

namespace quorvalen
{
namespace
{
using Message = test::WsTestClient::Message;

constexpr double clipMs = 1000.0;  // the ramp file's length
constexpr int windowSamples = 2400;  // 50 ms
// Thirty windows of 2400 samples are 72000 samples. At a ratio of 0.75 the 1000 ms clip lasts
// 1333.3 ms and ends in window 26, counted from 0, so the last three windows still show the
// silence after it.
constexpr int signatureWindows = 30;  // 1.5 s: a clip slowed by warp still ends inside
constexpr double projectBpm = 90.0, itemBpm = 120.0;  // a clip that follows the tempos plays at 0.75

/** The mean of the left channel in each 50 ms window: a ramp moved, trimmed,
    reversed, scaled, stopped or stretched changes it. */
using Signature = std::vector<float>;

// Reads samples 0 to 71999 of channel 0 in windows that do not overlap, so the take must be at
// least that long. The sum is kept in double so that adding 2400 floats loses no precision that
// matters to the comparison.
Signature signatureOf (const juce::AudioBuffer<float>& take)
{
    Signature means;
    for (int w = 0; w < signatureWindows; ++w)
    {
        double sum = 0.0;
        for (int i = w * windowSamples; i < (w + 1) * windowSamples; ++i)
            sum += take.getSample (0, i);
        means.push_back ((float) (sum / windowSamples));
    }
    return means;
}

/** What a clip of the whole ramp at 0 on its own track plays once the clip
    player has made the change itself. */
Signature referenceSignature (const std::function<void (ClipPlayer&)>& change)
{
    // This world is separate from the fixture and has neither a document nor a dispatcher. The
    // expected sound therefore comes from the clip player's own setters and cannot repeat a
    // mistake made on the way from request to engine.
    test::ClipWorld world;
    world.prepare();
    EXPECT_TRUE (world.add ("t1", "c", world.stereoRamp, 0.0, 0.0, clipMs));
    // An empty function, such as `plays`, leaves the clip as it was added.
    if (change)
        change (world.clips);
    // A warp change starts a build of stretched audio. It has to finish before the clips are
    // positioned and rendered, or the take would not yet hold the warped sound.
    EXPECT_TRUE (world.settleWarpBuilds());
    world.clips.positionAll (0);
    world.play (0);
    return signatureOf (world.render (signatureWindows * windowSamples));
}

void expectSameSound (const Signature& heard, const Signature& expected, const char* when)
{
    // The loop indexes both signatures by the size of the first, so a difference in length has to
    // end the comparison here.
    ASSERT_EQ (heard.size(), expected.size());
    for (size_t w = 0; w < heard.size(); ++w)
        EXPECT_NEAR (heard[w], expected[w], 2.0e-3f) << when << ": window " << w << " (" << w * 50 << " ms)";
}

// The points stay in the order given and their gains are not limited, so a test can send an
// envelope that the backend has to sort and clamp.
juce::var envelope (std::initializer_list<std::pair<double, double>> points)
{
    juce::Array<juce::var> result;
    for (const auto& [timeMs, gain] : points)
        result.add (test::jsonObject ({ { "timeMs", timeMs }, { "gain", gain } }));
    return result;
}

juce::var onClip (std::initializer_list<std::pair<const char*, juce::var>> fields)
{
    auto payload = test::jsonObject (fields);
    // The clip id is set last and replaces any in the fields, so such a payload is bound to
    // address "c". The pointer leads to the object the var shares, which is why the returned
    // payload has the id. Requests for another clip, or for none, use `payload` further down.
    payload.getDynamicObject()->setProperty ("clipId", "c");
    return payload;
}

struct Sent
{
    // Kept as a bare pointer, so the text must outlive the row; the rows here use string literals.
    const char* type;
    juce::var payload;
};

class ClipRequests : public test::ArrangementWorld
{
protected:
    void SetUp() override
    {
        ArrangementWorld::SetUp();
        // The coalescing state is reached through free functions and not owned by this fixture, so
        // it outlives a test. Clearing it before the first edit keeps what an earlier test left
        // behind from joining edits of this one.
        resetEditCoalescing();
        editCoalescingState().groupDepth = 0;

        for (const auto* trackId : { "t1", "t2", "muted" })
            ASSERT_TRUE (project.addTrack (trackId, 0));
        ASSERT_TRUE (project.setTrackMuted ("muted", true));
        project.setBpm (projectBpm);

        addItem ("ramp", test::writeRampFile (sources, 2));
        // Names the file that the engine plays for "c", so a rebind to this item can change the
        // stored item id while the sound has to stay the same.
        addItem ("saved", sources.getChildFile ("ramp2.wav"));
        ASSERT_TRUE (project.setLibraryItemBpm ("ramp", itemBpm));
        // The document and the engine are filled by separate calls here and have to agree on
        // track, position, in point and length. An undo rebuilds from the document, while heard()
        // renders the engine, so a difference between them would look like a failed undo.
        ASSERT_TRUE (project.addClip ("t1", "c", "ramp", 0.0, clipMs, 0.0, 1));
        // The name, and the beat offset below, give the rows that remove them something to remove.
        ASSERT_TRUE (project.setClipName ("c", "Intro"));
        ASSERT_TRUE (project.setClipBeatOffsetMs ("c", 12.5));
        ASSERT_TRUE (clipPlayer.addClip ("t1", "c", sources.getChildFile ("ramp2.wav"), 0.0, 0.0, clipMs, 1.0f));

        // More channels than the stretcher takes, on a silent track.
        juce::AudioBuffer<float> wide (9, 4800);
        // AudioBuffer does not clear the memory it allocates, so without this the file would hold
        // arbitrary samples.
        wide.clear();
        addItem ("wideItem", writeSource ("wide.wav", wide));
        // The 4800 samples are 100 ms at 48 kHz, which is the length given to both the document
        // and the engine.
        ASSERT_TRUE (project.addClip ("muted", "wide", "wideItem", 0.0, 100.0, 0.0, 1));
        ASSERT_TRUE (clipPlayer.addClip ("muted", "wide", sources.getChildFile ("wide.wav"), 0.0, 0.0, 100.0, 0.0f));

        pushAllClipGains (services);
        // Last, so that the setup's own edits cannot be undone: the refusal tests take canUndo()
        // being false as proof that a request recorded nothing.
        project.clearUndoHistory();
    }

    void addItem (const juce::String& itemId, const juce::File& file)
    {
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.durationMs = clipMs;
        record.sampleRateHz = (int) rateHz;
        record.channelCount = 2;
        record.kind = "source";
        project.upsertLibraryItem (record);
    }

    /** Dispatches the request and returns what it sent before the
        "EDIT_UNDO_STATE" every undoable request ends with (kept in undoState). */
    std::vector<Message> send (const Sent& sent)
    {
        // The undo state is the end mark, which is why even a refused request returns from here
        // without waiting for a timeout. The wait applies to each message and not to the whole
        // answer; if one runs out, the test fails and gets the replies collected so far.
        dispatch (sent.type, sent.payload);
        std::vector<Message> replies;
        while (auto message = client.nextMessage (waitMs))
        {
            if (message->type == "EDIT_UNDO_STATE")
            {
                // Holds the state of the latest request alone, so a test reads the label or
                // canUndo before it sends the next one.
                undoState = message->payload;
                return replies;
            }
            replies.push_back (*message);
        }
        ADD_FAILURE() << "no EDIT_UNDO_STATE after " << sent.type;
        return replies;
    }

    static std::vector<std::string> typesOf (const std::vector<Message>& messages)
    {
        std::vector<std::string> types;
        for (const auto& message : messages)
            types.push_back (message.type.toStdString());
        return types;
    }

    Signature heard()
    {
        // send() has already taken the replies up to the undo state, so a message found here came
        // after it or without a request, and fails the test.
        EXPECT_TRUE (sentOnceSettled (0).empty());  // lets warp builds finish
        return signatureOf (renderFromStart (signatureWindows * windowSamples));
    }

    // Looked up anew on each call, because a removal and its undo can change which node stands for
    // the clip. The result is invalid while the clip is gone.
    juce::ValueTree clipNode() const { return project.findClip ("c"); }

    juce::var undoState;
    test::TestLog log;
};

//==============================================================================
struct Stored
{
    const char* property;
    juce::var value;  // void: absent
};

struct EditRow
{
    const char* name;
    std::vector<Sent> before;  // sent first, each an undo step of its own
    Sent request;
    std::vector<std::string> replies;  // sent before "EDIT_UNDO_STATE"
    const char* trackAfter;  // nullptr: the clip is gone
    // Holds just the properties the row is about. It is empty for removals, where there is no node
    // left to read.
    std::vector<Stored> stored;
    std::function<void (ClipPlayer&)> sound;  // the same change made by the clip player itself
};

class ClipEdits : public ClipRequests, public testing::WithParamInterface<EditRow> {};

// The sound is taken four times: before the request, after it, after undo and after redo. The
// second is compared with the reference world, while undo and redo are compared with the test's
// own earlier takes, so they must bring back exactly what was there, including what the `before`
// requests had set.
TEST_P (ClipEdits, ChangeTheDocumentAndWhatPlaysAndUndoTakesBothBack)
{
    const auto& row = GetParam();
    for (const auto& sent : row.before)
        send (sent);
    // Otherwise the request could join the last `before` step. In the row that clears a ratio both
    // are CLIP_SET_WARP on the same clip, and one undo might then take back the two together and
    // miss documentBefore.
    resetEditCoalescing();  // the request is a step of its own

    const auto documentBefore = project.getTree().createCopy();
    const auto soundBefore = heard();

    // An empty list in the row means that nothing but the undo state may be sent.
    EXPECT_EQ (typesOf (send (row.request)), row.replies);
    // The expected label is read from the route itself, so the rows need not repeat it. This
    // requires the type to be a registered route, as the lookup is dereferenced unchecked.
    EXPECT_EQ (undoState.getProperty ("undoLabel", {}).toString(),
               toJuceString (backendRoutes().find (row.request.type)->route->undoLabel));

    if (row.trackAfter == nullptr)
    {
        EXPECT_FALSE (clipNode().isValid());
        EXPECT_FALSE (clipPlayer.hasClip ("c"));
    }
    else
    {
        ASSERT_TRUE (clipNode().isValid());
        EXPECT_EQ (project.getClipTrackId ("c"), row.trackAfter);
    }
    // Compared as JSON text because two vars holding objects are equal only if they share the same
    // object, so envelope points would never match. The text also keeps 3 apart from 3.0. A
    // missing property reads as void, which gives the same text as `absent`.
    for (const auto& [property, value] : row.stored)
        EXPECT_EQ (juce::JSON::toString (clipNode().getProperty (property), true),
                   juce::JSON::toString (value, true))
            << property;

    // Copied before the undo, as the live tree is about to change back.
    const auto documentAfter = project.getTree().createCopy();
    const auto soundAfter = heard();
    expectSameSound (soundAfter, referenceSignature (row.sound), "after the request");

    // EDIT_UNDO needs no fields. It also ends with an undo state, so send() can wait for it as for
    // an edit.
    send ({ "EDIT_UNDO", {} });
    EXPECT_TRUE (project.getTree().isEquivalentTo (documentBefore));
    expectSameSound (heard(), soundBefore, "after undo");

    send ({ "EDIT_REDO", {} });
    EXPECT_TRUE (project.getTree().isEquivalentTo (documentAfter));
    expectSameSound (heard(), soundAfter, "after redo");
}

// For edits that must not be heard, such as a colour, a lock or a name: the reference clip is left
// untouched.
const std::function<void (ClipPlayer&)> plays {};
// The brake and backspin requests carry nothing but "on", so the engine is expected to use the
// clip player's default length, speed and curve.
constexpr double stopSeconds = ClipPlayer::defaultStopSeconds;

void brakes (ClipPlayer& c) { c.setClipBrake ("c", stopSeconds, ClipPlayer::defaultBrakeCurve); }
void backspins (ClipPlayer& c)
{
    c.setClipBackspin ("c", stopSeconds, ClipPlayer::defaultBackspinSpeed, ClipPlayer::defaultBackspinCurve);
}
std::function<void (ClipPlayer&)> warpedAt (double ratio, std::optional<double> semitones = {})
{
    // Captures by value because the function is called long after warpedAt has returned. The empty
    // arguments leave those settings unset, as does the semitones argument when none is given.
    return [=] (ClipPlayer& c) { c.setClipWarp ("c", true, {}, ratio, semitones, {}); };
}

const juce::var absent;
const Sent brakeOn { "CLIP_SET_BRAKE", onClip ({ { "on", true } }) };
const Sent backspinOn { "CLIP_SET_BACKSPIN", onClip ({ { "on", true } }) };

// The last entry of a row says how the edit must sound. A move to "t2" is just a new position,
// since that track is not muted, while a move to "muted" is a gain of 0. A clip at 1e300 ms is
// compared with a removed one, because no render reaches it. The ratio 9.0 is stored and played as
// 4.0, and a beat offset of 0.0000005 ms counts as none while 40 ms is kept.
INSTANTIATE_TEST_SUITE_P (Rows, ClipEdits, testing::Values (
    EditRow { "MoveWithinItsTrack", {}, { "CLIP_MOVE", onClip ({ { "positionMs", 250.0 }, { "commit", true } }) }, {},
              "t1", { { "offsetMs", 250.0 } }, [] (ClipPlayer& c) { c.setClipPosition ("c", 250.0); } },
    EditRow { "MoveToAnotherTrack", {}, { "CLIP_MOVE", onClip ({ { "positionMs", 100.0 }, { "trackId", "t2" } }) }, {},
              "t2", { { "offsetMs", 100.0 } }, [] (ClipPlayer& c) { c.setClipPosition ("c", 100.0); } },
    EditRow { "MoveToItsOwnTrack", {}, { "CLIP_MOVE", onClip ({ { "positionMs", 100.0 }, { "trackId", "t1" } }) }, {},
              "t1", { { "offsetMs", 100.0 } }, [] (ClipPlayer& c) { c.setClipPosition ("c", 100.0); } },
    // Without a position the clip changes track where it is, and takes the
    // muted track's silence.
    EditRow { "MoveToAMutedTrackWithoutPosition", {}, { "CLIP_MOVE", onClip ({ { "trackId", "muted" } }) }, {},
              "muted", { { "offsetMs", 0.0 } }, [] (ClipPlayer& c) { c.setClipGain ("c", 0.0f); } },
    // A number no sample count holds is stored as sent; the clip is out of reach.
    EditRow { "MoveFarPastAnyEnd", {}, { "CLIP_MOVE", onClip ({ { "positionMs", 1e300 } }) }, {}, "t1",
              { { "offsetMs", 1e300 } }, [] (ClipPlayer& c) { c.removeClip ("c"); } },
    EditRow { "Trim", {}, { "CLIP_TRIM", onClip ({ { "startMs", 100.0 }, { "inMs", 200.0 }, { "durationMs", 300.0 } }) },
              {}, "t1", { { "offsetMs", 100.0 }, { "inMs", 200.0 }, { "durationMs", 300.0 } },
              [] (ClipPlayer& c) { c.setClipTrim ("c", 100.0, 200.0, 300.0); } },
    EditRow { "ColourIndex", {}, { "CLIP_COLOR", onClip ({ { "colorIndex", 3 } }) }, {}, "t1", { { "colorIndex", 3 } }, plays },
    EditRow { "FractionalColourRemovesIt", {}, { "CLIP_COLOR", onClip ({ { "colorIndex", 3.5 } }) }, {}, "t1",
              { { "colorIndex", absent } }, plays },
    EditRow { "TextColourRemovesIt", {}, { "CLIP_COLOR", onClip ({ { "colorIndex", "3" } }) }, {}, "t1",
              { { "colorIndex", absent } }, plays },
    EditRow { "Lock", {}, { "CLIP_SET_LOCKED", onClip ({ { "locked", true } }) }, {}, "t1", { { "locked", true } }, plays },
    EditRow { "Reverse", {}, { "CLIP_SET_REVERSED", onClip ({ { "reversed", true } }) }, {}, "t1", { { "reversed", true } },
              [] (ClipPlayer& c) { c.setClipReversed ("c", true); } },
    EditRow { "BeatOffset", {}, { "CLIP_SET_BEAT_OFFSET", onClip ({ { "beatOffsetMs", 40.0 } }) }, {}, "t1",
              { { "beatOffsetMs", 40.0 } }, plays },
    EditRow { "NegligibleBeatOffsetRemovesIt", {}, { "CLIP_SET_BEAT_OFFSET", onClip ({ { "beatOffsetMs", 0.0000005 } }) },
              {}, "t1", { { "beatOffsetMs", absent } }, plays },
    EditRow { "AbsentBeatOffsetRemovesIt", {}, { "CLIP_SET_BEAT_OFFSET", onClip ({}) }, {}, "t1",
              { { "beatOffsetMs", absent } }, plays },
    EditRow { "Brake", {}, brakeOn, {}, "t1", { { "brake", true } }, brakes },
    EditRow { "BrakeReplacesBackspin", { backspinOn }, brakeOn, {}, "t1", { { "brake", true }, { "backspin", absent } }, brakes },
    EditRow { "Backspin", {}, backspinOn, {}, "t1", { { "backspin", true } }, backspins },
    EditRow { "BackspinOff", { backspinOn }, { "CLIP_SET_BACKSPIN", onClip ({ { "on", false } }) }, {}, "t1",
              { { "backspin", absent } }, plays },
    EditRow { "Remove", {}, { "CLIP_REMOVE", onClip ({}) }, { "CLIP_REMOVED" }, nullptr, {},
              [] (ClipPlayer& c) { c.removeClip ("c"); } },
    EditRow { "RemoveALockedClip", { { "CLIP_SET_LOCKED", onClip ({ { "locked", true } }) } }, { "CLIP_REMOVE", onClip ({}) },
              { "CLIP_REMOVED" }, nullptr, {}, [] (ClipPlayer& c) { c.removeClip ("c"); } },
    EditRow { "RenameTrimsTheName", {}, { "CLIP_RENAME", onClip ({ { "name", "  Drop  " } }) }, {}, "t1",
              { { "clipName", "Drop" } }, plays },
    EditRow { "RenameToBlanksRemovesTheName", {}, { "CLIP_RENAME", onClip ({ { "name", "   " } }) }, {}, "t1",
              { { "clipName", absent } }, plays },
    EditRow { "Rebind", {}, { "CLIP_REBIND", onClip ({ { "libraryItemId", "saved" } }) }, {}, "t1",
              { { "libraryItemId", "saved" } }, plays },
    EditRow { "WarpWithARatio", {}, { "CLIP_SET_WARP", onClip ({ { "warpEnabled", true }, { "tempoRatio", 2.0 } }) },
              { "CLIP_WARP_APPLIED" }, "t1", { { "warpEnabled", true }, { "tempoRatio", 2.0 } }, warpedAt (2.0) },
    EditRow { "WarpRatioIsClamped", {}, { "CLIP_SET_WARP", onClip ({ { "warpEnabled", true }, { "tempoRatio", 9.0 } }) },
              { "CLIP_WARP_APPLIED" }, "t1", { { "tempoRatio", 4.0 } }, warpedAt (4.0) },
    // The item at 120 bpm in a 90 bpm project plays at 0.75.
    EditRow { "WarpFollowsTheTempos", {}, { "CLIP_SET_WARP", onClip ({ { "warpEnabled", true } }) }, { "CLIP_WARP_APPLIED" },
              "t1", { { "warpEnabled", true }, { "tempoRatio", absent } }, warpedAt (0.75) },
    EditRow { "WarpModeOfNoKnownNameIsIgnored", {},
              { "CLIP_SET_WARP", onClip ({ { "warpEnabled", true }, { "warpMode", "Tonal" }, { "semitones", 3.0 } }) },
              { "CLIP_WARP_APPLIED" }, "t1", { { "warpMode", absent }, { "semitones", 3.0 } }, warpedAt (0.75, 3.0) },
    // Clearing the ratio leaves the clip following the tempos, in the engine too.
    EditRow { "ClearedRatioFollowsTheTempos",
              { { "CLIP_SET_WARP", onClip ({ { "warpEnabled", true }, { "tempoRatio", 2.0 } }) } },
              { "CLIP_SET_WARP", onClip ({ { "tempoRatio", juce::var() } }) }, { "CLIP_WARP_APPLIED" }, "t1",
              { { "warpEnabled", true }, { "tempoRatio", absent } }, warpedAt (0.75) },
    EditRow { "Envelope", {}, { "CLIP_SET_ENVELOPE", onClip ({ { "points", envelope ({ { 0, 0.5 }, { clipMs, 0.5 } }) } }) },
              { "CLIP_ENVELOPE_APPLIED" }, "t1", { { "envelopePoints", envelope ({ { 0, 0.5 }, { clipMs, 0.5 } }) } },
              [] (ClipPlayer& c) { c.setClipEnvelope ("c", *envelope ({ { 0, 0.5 }, { clipMs, 0.5 } }).getArray()); } },
    // Sorted, and the gain clamped to 4.
    EditRow { "EnvelopeIsStoredSortedAndClamped", {},
              { "CLIP_SET_ENVELOPE", onClip ({ { "points", envelope ({ { clipMs, 9.0 }, { 0, 0.5 } }) } }) },
              { "CLIP_ENVELOPE_APPLIED" }, "t1", { { "envelopePoints", envelope ({ { 0, 0.5 }, { clipMs, 4.0 } }) } },
              [] (ClipPlayer& c) { c.setClipEnvelope ("c", *envelope ({ { 0, 0.5 }, { clipMs, 4.0 } }).getArray()); } },
    EditRow { "EmptyEnvelopeRemovesIt",
              { { "CLIP_SET_ENVELOPE", onClip ({ { "points", envelope ({ { 0, 0.5 }, { clipMs, 0.5 } }) } }) } },
              { "CLIP_SET_ENVELOPE", onClip ({ { "points", juce::Array<juce::var>() } }) }, { "CLIP_ENVELOPE_APPLIED" }, "t1",
              { { "envelopePoints", absent } }, plays }),
    test::rowName);

//==============================================================================
struct RefusedRow
{
    const char* name;
    Sent request;
    // A refusal is not always silent: removing an unknown clip still sends CLIP_REMOVED.
    std::vector<std::string> replies;  // sent before "EDIT_UNDO_STATE"
    const char* logged;  // a line that must be in the log; nullptr: none to look for
};

class RefusedClipRequests : public ClipRequests, public testing::WithParamInterface<RefusedRow> {};

// Each row starts from a cleared history, so one recorded step, even an empty one, makes canUndo
// true. The check is made on the project and again on the state the client was told.
TEST_P (RefusedClipRequests, ChangeNeitherDocumentNorEngineNorHistory)
{
    const auto& row = GetParam();
    const auto documentBefore = project.getTree().createCopy();
    const auto soundBefore = heard();

    EXPECT_EQ (typesOf (send (row.request)), row.replies);
    EXPECT_TRUE (project.getTree().isEquivalentTo (documentBefore));
    EXPECT_FALSE (project.canUndo()) << "an empty undo step was recorded";
    // The fallback is true, so a payload without the field fails instead of passing as false.
    EXPECT_FALSE ((bool) undoState.getProperty ("canUndo", true));
    EXPECT_TRUE (clipPlayer.hasClip ("c"));
    // The nine-channel clip lies on a muted track, so a warp wrongly applied to it would not be
    // heard. Its mode in the engine is checked for that reason.
    EXPECT_EQ (clipPlayer.getClipWarpMode ("wide"), "");
    expectSameSound (heard(), soundBefore, row.name);
    // The lines are counted only while the log belongs to this test. A count of 1 also rules out
    // that the refusal was logged twice.
    if (row.logged != nullptr && log.isOurs())
    {
        EXPECT_EQ (log.count ({ row.logged }), 1) << row.logged;
    }
}

// Adds no clip id of its own, unlike onClip, so a row can leave it out, empty it or send a number
// in its place.
juce::var payload (std::initializer_list<std::pair<const char*, juce::var>> fields) { return test::jsonObject (fields); }

// Some rows mark the limits of accepted edits. A move without positionMs works for the known track
// "muted" above, but with the track "nowhere" it is refused for the missing number. Envelope
// points 0.0005 ms apart are too close. An empty envelope is answered when it removes one, and
// here, where the clip has none, it sends nothing.
INSTANTIATE_TEST_SUITE_P (Rows, RefusedClipRequests, testing::Values (
    RefusedRow { "MoveWithoutClipId", { "CLIP_MOVE", payload ({ { "positionMs", 10 }, { "trackId", "t2" } }) }, {},
                 "field 'clipId' missing or non-string; envelope ignored" },
    RefusedRow { "MoveWithEmptyClipId", { "CLIP_MOVE", payload ({ { "clipId", "" }, { "positionMs", 10 } }) }, {},
                 "field 'clipId' is empty; envelope ignored" },
    RefusedRow { "MoveOfAnUnknownClip", { "CLIP_MOVE", payload ({ { "clipId", "nope" }, { "positionMs", 10 }, { "trackId", "t2" } }) },
                 {}, nullptr },
    RefusedRow { "MoveToAnUnknownTrackWithoutPosition", { "CLIP_MOVE", onClip ({ { "trackId", "nowhere" } }) }, {},
                 "field 'positionMs' missing or non-numeric; envelope ignored" },
    RefusedRow { "TrimWithoutDuration", { "CLIP_TRIM", onClip ({ { "startMs", 100 }, { "inMs", 0 } }) }, {},
                 "field 'durationMs' missing or non-numeric; envelope ignored" },
    RefusedRow { "TrimWithATextNumber", { "CLIP_TRIM", onClip ({ { "startMs", "100" }, { "inMs", 0 }, { "durationMs", 10 } }) },
                 {}, "field 'startMs' missing or non-numeric; envelope ignored" },
    RefusedRow { "ColourOfAnUnknownClip", { "CLIP_COLOR", payload ({ { "clipId", "nope" }, { "colorIndex", 3 } }) }, {}, nullptr },
    RefusedRow { "LockWithoutClipId", { "CLIP_SET_LOCKED", payload ({ { "locked", true } }) }, {},
                 "recv CLIP_SET_LOCKED clipId= locked=true" },
    RefusedRow { "ReverseAnUnknownClip", { "CLIP_SET_REVERSED", payload ({ { "clipId", "nope" }, { "reversed", true } }) }, {},
                 "recv CLIP_SET_REVERSED clipId=nope reversed=true" },
    RefusedRow { "BrakeWithANumberAsClipId", { "CLIP_SET_BRAKE", payload ({ { "clipId", 7 }, { "on", true } }) }, {},
                 "field 'clipId' missing or non-string; envelope ignored" },
    RefusedRow { "RemoveAnUnknownClip", { "CLIP_REMOVE", payload ({ { "clipId", "nope" } }) }, { "CLIP_REMOVED" },
                 "removeClip unknown id=nope" },
    RefusedRow { "RenameWithoutName", { "CLIP_RENAME", onClip ({}) }, {}, "field 'name' missing or non-string; envelope ignored" },
    RefusedRow { "RebindToAnEmptyItemId", { "CLIP_REBIND", onClip ({ { "libraryItemId", "" } }) }, {},
                 "field 'libraryItemId' is empty; envelope ignored" },
    RefusedRow { "EnvelopeWithAPointThatIsNoObject",
                 { "CLIP_SET_ENVELOPE", onClip ({ { "points", juce::Array<juce::var> { 1, test::jsonObject ({ { "timeMs", 0 } }) } } }) },
                 {}, nullptr },
    RefusedRow { "EnvelopePointsTooClose", { "CLIP_SET_ENVELOPE", onClip ({ { "points", envelope ({ { 0, 1 }, { 0.0005, 1 } }) } }) },
                 {}, nullptr },
    RefusedRow { "EmptyEnvelopeWhereThereIsNone", { "CLIP_SET_ENVELOPE", onClip ({ { "points", juce::Array<juce::var>() } }) },
                 {}, nullptr },
    RefusedRow { "EnvelopeOfAnUnknownClip",
                 { "CLIP_SET_ENVELOPE", payload ({ { "clipId", "nope" }, { "points", envelope ({ { 0, 1 }, { 10, 1 } }) } }) }, {}, nullptr },
    RefusedRow { "WarpOnAnUnknownClip", { "CLIP_SET_WARP", payload ({ { "clipId", "nope" }, { "warpEnabled", true } }) }, {},
                 "CLIP_SET_WARP rejected clipId=nope: unsupported channel count" },
    RefusedRow { "WarpOnNineChannels",
                 { "CLIP_SET_WARP", payload ({ { "clipId", "wide" }, { "warpEnabled", true }, { "tempoRatio", 2 } }) }, {},
                 "CLIP_SET_WARP rejected clipId=wide: unsupported channel count" }),
    test::rowName);

//==============================================================================
TEST_F (ClipRequests, RepliesCarryWhatTheDocumentHolds)
{
    // A removal the project could not make says so.
    auto replies = send ({ "CLIP_REMOVE", test::jsonObject ({ { "clipId", "nope" } }) });
    ASSERT_EQ (replies.size(), 1u);
    // Comparing the whole text fixes the order of the keys and the way numbers are written, which
    // a check of single fields would let change.
    EXPECT_EQ (replies[0].text, R"({"type": "CLIP_REMOVED", "payload": {"clipId": "nope", "ok": false}})");

    // An envelope is answered with the points as stored, and only when it changed.
    const auto points = envelope ({ { 500, 2 }, { 0, 1 } });
    // The points go out with 500 ms first, and the answer must list 0 ms first, as the document
    // stores them.
    replies = send ({ "CLIP_SET_ENVELOPE", onClip ({ { "points", points } }) });
    ASSERT_EQ (replies.size(), 1u);
    EXPECT_EQ (replies[0].text, R"({"type": "CLIP_ENVELOPE_APPLIED", "payload": {"clipId": "c", "points": )"
                                R"([{"timeMs": 0.0, "gain": 1.0}, {"timeMs": 500.0, "gain": 2.0}], "ok": true}})");
    // The same unsorted points again. They match the stored ones only after sorting, so this also
    // shows that the comparison is made on the sorted form.
    EXPECT_TRUE (send ({ "CLIP_SET_ENVELOPE", onClip ({ { "points", points } }) }).empty());
    replies = send ({ "CLIP_SET_ENVELOPE", onClip ({ { "points", juce::Array<juce::var>() } }) });
    ASSERT_EQ (replies.size(), 1u);
    EXPECT_EQ (replies[0].text, R"({"type": "CLIP_ENVELOPE_APPLIED", "payload": {"clipId": "c", "points": [], "ok": true}})");

    // The warp answer is the stored state and the timing it gives the clip.
    replies = send ({ "CLIP_SET_WARP", onClip ({ { "warpEnabled", true }, { "warpMode", "tonal" }, { "cents", -20 } }) });
    ASSERT_EQ (replies.size(), 1u);
    // No ratio is stored, so tempoRatio is null and the effective one follows the tempos: 90 / 120
    // = 0.75, which stretches 1000 ms to 1333.33 ms. The semitones were not sent and are reported
    // as 0.0.
    EXPECT_EQ (replies[0].text, R"({"type": "CLIP_WARP_APPLIED", "payload": {"clipId": "c", "warpEnabled": true, )"
                                R"("warpMode": "tonal", "tempoRatio": null, "semitones": 0.0, "cents": -20.0, )"
                                R"("pendingAutoWarp": false, "effectiveDurationMs": 1333.3333333333333, )"
                                R"("effectiveTempoRatio": 0.75, "effectiveWarpActive": true}})");
    // The reply describes the document, so the mode is also asked of the engine.
    EXPECT_EQ (clipPlayer.getClipWarpMode ("c"), "tonal");

    // A clip nobody has: the engine refuses, and the answer has no stored state.
    replies = send ({ "CLIP_SET_WARP", test::jsonObject ({ { "clipId", "nope" }, { "semitones", 2 } }) });
    // This request does not switch warp on, so it is not rejected the way the refused row for an
    // unknown clip is. It still gets an answer, with the neutral timing of length 0, ratio 1 and
    // no active warp.
    ASSERT_EQ (replies.size(), 1u);
    EXPECT_EQ (replies[0].text, R"({"type": "CLIP_WARP_APPLIED", "payload": {"clipId": "nope", "effectiveDurationMs": 0.0, )"
                                R"("effectiveTempoRatio": 1.0, "effectiveWarpActive": false}})");
    if (log.isOurs())
    {
        EXPECT_EQ (log.count ({ "engine refused CLIP_SET_WARP clipId=nope" }), 1);
        // "unset" marks what has no stored value, which differs from the ratio in effect: the line
        // shows no tempoRatio beside an effectiveRatio of 0.75.
        EXPECT_EQ (log.count ({ "CLIP_SET_WARP clipId=c enabled=true mode=tonal tempoRatio=unset pendingAutoWarp=unset "
                                "effectiveRatio=0.75" }), 1);
    }
}

// The two stops exclude each other, so switching the backspin off on a clip
// with a brake changes nothing in the document, and the engine keeps the brake.
TEST_F (ClipRequests, BackspinOffLeavesABrakeInPlace)
{
    send ({ "CLIP_SET_BRAKE", onClip ({ { "on", true } }) });
    send ({ "CLIP_SET_BACKSPIN", onClip ({ { "on", false } }) });
    EXPECT_TRUE ((bool) clipNode().getProperty (ProjectIds::brake));
    EXPECT_FALSE (clipNode().hasProperty (ProjectIds::backspin));
    // The label names the step that would be undone next. It must still be the brake's, as a step
    // recorded by the second request would have put its own label on top.
    EXPECT_EQ (undoState.getProperty ("undoLabel", {}).toString(), "Brake clip") << "an empty undo step was recorded";
    expectSameSound (heard(), referenceSignature (brakes), "after the backspin was switched off");
}

// A drag sends a stream of moves of one clip: they form one undo step, which
// one undo takes back in the document and in what plays.
TEST_F (ClipRequests, RapidMovesOfOneClipAreOneUndoStep)
{
    const auto soundBefore = heard();
    // Nothing resets the coalescing between these sends, unlike in ClipEdits, so they can join.
    // Only the last move, to 200 ms, carries a true commit.
    for (const auto positionMs : { 50.0, 120.0, 200.0 })
        send ({ "CLIP_MOVE", onClip ({ { "positionMs", positionMs }, { "commit", positionMs == 200.0 } }) });
    EXPECT_EQ (undoState.getProperty ("undoLabel", {}).toString(), "Move clip");
    EXPECT_EQ ((double) clipNode().getProperty (ProjectIds::offsetMs), 200.0);

    send ({ "EDIT_UNDO", {} });
    EXPECT_FALSE ((bool) undoState.getProperty ("canUndo", true)) << "the moves were more than one step";
    // Had the moves been separate steps, one undo would have led back to 120 ms instead of 0.
    EXPECT_EQ ((double) clipNode().getProperty (ProjectIds::offsetMs), 0.0);
    expectSameSound (heard(), soundBefore, "after undo");
}

} // namespace
} // namespace quorvalen
