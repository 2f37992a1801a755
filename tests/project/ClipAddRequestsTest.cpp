// "CLIP_ADD" through the dispatcher, in this process: how the request's fields
// land in the document and the engine, the one undo step it makes (a new
// track included), the dirty flag of a clean project, and the refusals, after
// which the document, the undo history and the engine are as they were.
#include "engine/clips/ClipPlayer.h"
#include "project/ArrangementWorld.h"
#include "project/DocumentLimits.h"
#include "project/ProjectIds.h"
#include "support/ParamNames.h"

namespace quorvalen
{
namespace
{
using Message = test::WsTestClient::Message;
using Fields = std::vector<std::pair<const char*, juce::var>>;

// The two lengths differ so that a clip can be told by its source: after the refused duplicate of
// "c1", which names the 500 ms item, the engine must still report 1000 ms for "c1".
constexpr double longSourceMs = 1000.0;
constexpr double shortSourceMs = 500.0;

juce::AudioBuffer<float> constant (double durationMs, float value)
{
    // Sized at 48 samples per millisecond, the 48000 Hz the library records state: 1000 ms gives
    // 48000 samples and 500 ms gives 24000.
    juce::AudioBuffer<float> buffer (2, (int) std::lround (durationMs * 48.0));
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), value, buffer.getNumSamples());
    return buffer;
}

// Matches keep the order they were sent in. An empty result is how the tests show that a message
// was not sent, so callers assert the size before they index into it.
std::vector<Message> ofType (const std::vector<Message>& sent, const juce::String& type)
{
    std::vector<Message> matching;
    for (const auto& message : sent)
        if (message.type == type)
            matching.push_back (message);
    return matching;
}

/** A project with two library items and one clip, saved and with no undo
    history, as after opening a file. */
class ClipAddWorld : public test::ArrangementWorld
{
protected:
    void SetUp() override
    {
        ArrangementWorld::SetUp();
        const auto longFile = writeSource ("long.wav", constant (longSourceMs, 0.25f));
        const auto shortFile = writeSource ("short.wav", constant (shortSourceMs, 0.5f));
        addItem ("long", longFile);
        addItem ("short", shortFile);
        // The item is in the library but its file is never written, so a request for it gets past
        // the item lookup and fails when the file is opened.
        addItem ("gone", sources.getChildFile ("missing.wav"));
        // A known tempo: no detection runs, and the first clip seeds the project's.
        ASSERT_TRUE (project.setLibraryItemBpm ("long", itemBpm));
        ASSERT_TRUE (project.setLibraryItemBpm ("short", itemBpm));
        ASSERT_TRUE (project.addTrack ("t1", 0));
        placeClip ("t1", "c1", longFile, 0.0, longSourceMs);
        // The clip must be found before the next line writes to it, as an invalid ValueTree has no
        // node to hold the property. That write passes no undo manager, so it forms no undo step.
        ASSERT_TRUE (project.findClip ("c1").isValid());
        project.findClip ("c1").setProperty (ProjectIds::libraryItemId, "long", nullptr);
        // These come after all of the setup's edits, and the listener is set last. A test
        // therefore starts with canUndo() false and dirtyChanges empty, and whatever turns up in
        // either is the doing of its request.
        project.markClean();
        project.clearUndoHistory();
        project.setOnDirtyChanged ([this] (bool dirty, ProjectState::DirtyReason) { dirtyChanges.push_back (dirty); });
    }

    void addItem (const char* itemId, const juce::File& file)
    {
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = file.getFullPathName();
        record.fileName = file.getFileName();
        record.sampleRateHz = 48000;
        record.channelCount = 2;
        ASSERT_TRUE (project.upsertLibraryItem (record));
    }

    static juce::var request (const Fields& fields)
    {
        auto* payload = new juce::DynamicObject();
        for (const auto& [key, value] : fields)
            payload->setProperty (key, value);
        // The var shares ownership of the object by reference count, so the raw pointer needs no
        // delete.
        return juce::var (payload);
    }

    /** The two takes agree past the first block (where a new track's settings glide in). */
    static void expectSameAudio (const juce::AudioBuffer<float>& expected, const juce::AudioBuffer<float>& heard)
    {
        // Equal lengths come first because the loop below indexes both takes with the same
        // positions.
        ASSERT_EQ (heard.getNumSamples(), expected.getNumSamples());
        // Two silent takes would agree as well, so the expected one must be audible in the part
        // that is compared.
        EXPECT_GT (expected.getMagnitude (blockSamples, renderSamples - blockSamples), 0.1f);
        for (int c = 0; c < 2; ++c)
            for (int k = blockSamples; k < renderSamples; ++k)
                ASSERT_NEAR (heard.getSample (c, k), expected.getSample (c, k), 1.0e-6f) << "channel " << c << " sample " << k;
    }

    // Differs from the 100 bpm the project has before its first library clip is added, so the
    // seeded tempo and its undo can both be seen.
    static constexpr double itemBpm = 126.0;
    static constexpr int renderSamples = blockSamples * 8;
    // Each dirty state reported since the end of SetUp, in order. One entry of true is a single
    // change from clean to dirty, and an empty list means the project stayed clean.
    std::vector<bool> dirtyChanges;
};

//==============================================================================
struct PlacementCase
{
    const char* name;
    Fields extra;  // beside trackId "t-new", clipId "c-new", libraryItemId "long"
    // What the document must hold afterwards, which is not always what was sent: a positionMs of
    // -50 is expected back as an offset of 0.
    double offsetMs, inMs, durationMs;
    int colorIndex;  // -1: none stored
    bool waveform;
};

class ClipAddPlacement : public ClipAddWorld, public testing::WithParamInterface<PlacementCase>
{
};

// The track "t-new" is not in the document beforehand, so the request has to make it. The test
// follows one request through its reply, the document, the engine and the tempo, then undoes it
// and checks the same places again.
TEST_P (ClipAddPlacement, StoresWhatTheEnginePlaysInOneUndoStepWithItsNewTrack)
{
    const auto& row = GetParam();
    Fields fields { { "trackId", "t-new" }, { "clipId", "c-new" }, { "libraryItemId", "long" } };
    fields.insert (fields.end(), row.extra.begin(), row.extra.end());
    dispatch ("CLIP_ADD", request (fields));
    const auto sent = sentOnceSettled (0);

    const auto added = ofType (sent, "CLIP_ADDED");
    ASSERT_EQ (added.size(), 1u);
    // Comparing vectors fixes the sequence of the keys as well as their names, and an additional
    // key fails too.
    EXPECT_EQ (test::keysOf (added[0].payload), (std::vector<std::string> { "trackId", "clipId", "libraryItemId", "ok" }));
    EXPECT_EQ (added[0].payload["ok"], juce::var (true));

    const auto clip = project.findClip ("c-new");
    ASSERT_TRUE (clip.isValid());
    EXPECT_EQ (clip.getParent()[ProjectIds::id].toString(), "t-new");
    EXPECT_EQ (clip[ProjectIds::libraryItemId].toString(), "long");
    EXPECT_DOUBLE_EQ ((double) clip[ProjectIds::offsetMs], row.offsetMs);
    EXPECT_DOUBLE_EQ ((double) clip[ProjectIds::inMs], row.inMs);
    // The length gets a small tolerance, unlike the offset and in point, because without a usable
    // durationMs it is the length of the source.
    EXPECT_NEAR ((double) clip[ProjectIds::durationMs], row.durationMs, 0.01);
    // The fallback of -1 stands for a property that is not there, which is how the rows without a
    // colour pass.
    EXPECT_EQ ((int) clip.getProperty (ProjectIds::colorIndex, -1), row.colorIndex);
    EXPECT_TRUE (clipPlayer.hasClip ("c-new"));

    EXPECT_EQ (ofType (sent, "WAVEFORM_READY").size(), row.waveform ? 1u : 0u);
    // The request changes a track, a clip and the tempo, yet the project may report the step from
    // clean to dirty just once.
    EXPECT_EQ (dirtyChanges, std::vector<bool> { true });
    ASSERT_EQ (ofType (sent, "EDIT_UNDO_STATE").size(), 1u);
    EXPECT_EQ (ofType (sent, "EDIT_UNDO_STATE")[0].payload["undoLabel"].toString(), "Add clip");
    // The item's tempo, known already, becomes the project's with its first clip.
    ASSERT_EQ (ofType (sent, "PROJECT_BPM_APPLIED").size(), 1u);
    EXPECT_DOUBLE_EQ (project.getBpm(), itemBpm);
    EXPECT_DOUBLE_EQ (pluginHost.getPlayHead().getBpm(), itemBpm) << "the tempo hosted plugins read";
    EXPECT_TRUE (ofType (sent, "LIBRARY_ITEM_ANALYSIS").empty());

    // One undo takes the clip, the track it made and the seeded tempo out of
    // the document, and the clip out of the engine.
    dispatch ("EDIT_UNDO", juce::var (new juce::DynamicObject()));
    EXPECT_FALSE (project.findClip ("c-new").isValid());
    EXPECT_FALSE (project.hasTrack ("t-new"));
    EXPECT_DOUBLE_EQ (project.getBpm(), 100.0);
    EXPECT_DOUBLE_EQ (pluginHost.getPlayHead().getBpm(), 100.0);
    // The history was empty before the request, so nothing left to undo proves that clip, track
    // and tempo were one step. Had the track been a step of its own, it would still be undoable
    // here.
    EXPECT_FALSE (project.canUndo());
    EXPECT_FALSE (clipPlayer.hasClip ("c-new"));
    EXPECT_TRUE (clipPlayer.hasClip ("c1"));
}

// Each row gives the fields sent and then the values expected. A position of 1.0e308 comes back as
// maxTimelineMs and an in point of -1.0e308 as -maxTimelineMs, while an in point of -50 is kept
// because negative in points are allowed. Numbers may be whole (250) or fractional (300.5), but
// the text "40" counts as no number, which leaves position 0 and the whole source. A colour has to
// be an integer: 3.0 stores none.
INSTANTIATE_TEST_SUITE_P (
    Rows, ClipAddPlacement,
    testing::Values (
        PlacementCase { "WholeSourceWhenNoLengthIsGiven", {}, 0.0, 0.0, longSourceMs, -1, true },
        PlacementCase { "ZeroLengthIsTheWholeSource", { { "positionMs", 250 }, { "durationMs", 0 } }, 250.0, 0.0, longSourceMs, -1, true },
        PlacementCase { "NegativePositionIsZeroAndInPointStays", { { "positionMs", -50 }, { "inMs", -50.0 }, { "durationMs", 300.5 } },
                        0.0, -50.0, 300.5, -1, true },
        PlacementCase { "HugeTimesAreBoundedAsALoadBoundsThem",
                        { { "positionMs", 1.0e308 }, { "inMs", -1.0e308 }, { "durationMs", 1.0e308 } },
                        maxTimelineMs, -maxTimelineMs, maxTimelineMs, -1, true },
        PlacementCase { "IntegerColourIsStored", { { "colorIndex", 3 } }, 0.0, 0.0, longSourceMs, 3, true },
        PlacementCase { "ColourAsDoubleIsNone", { { "colorIndex", 3.0 } }, 0.0, 0.0, longSourceMs, -1, true },
        PlacementCase { "ColourAsTextIsNone", { { "colorIndex", "3" } }, 0.0, 0.0, longSourceMs, -1, true },
        PlacementCase { "NumbersAsTextAreDefaults", { { "positionMs", "40" }, { "durationMs", "40" } }, 0.0, 0.0, longSourceMs, -1, true },
        PlacementCase { "WaveformDeclinedOnlyByFalse", { { "requestWaveform", false } }, 0.0, 0.0, longSourceMs, -1, false },
        PlacementCase { "WaveformAskedForByAnyOtherValue", { { "requestWaveform", "no" } }, 0.0, 0.0, longSourceMs, -1, true }),
    test::rowName);

//==============================================================================
struct RefusalCase
{
    const char* name;
    // The whole request, unlike the placement rows, so that a row can leave out one of the ids.
    Fields fields;
    const char* error;  // nullptr: no answer at all
};

class ClipAddRefusal : public ClipAddWorld, public testing::WithParamInterface<RefusalCase>
{
};

TEST_P (ClipAddRefusal, ChangesNothing)
{
    const auto& row = GetParam();
    // A ValueTree shares its data when copied by value, so only a deep copy keeps the state from
    // before the request.
    const auto before = project.getTree().createCopy();
    const auto heardBefore = renderFromStart (renderSamples);

    dispatch ("CLIP_ADD", request (row.fields));
    const auto sent = sentOnceSettled (0);

    const auto failed = ofType (sent, "CLIP_ADD_FAILED");
    EXPECT_TRUE (ofType (sent, "CLIP_ADDED").empty());
    // A request with an id missing or empty gets no answer at all. One with its three ids present
    // gets exactly one failure, carrying the text of the row.
    if (row.error == nullptr)
        EXPECT_TRUE (failed.empty());
    else
    {
        ASSERT_EQ (failed.size(), 1u);
        EXPECT_EQ (test::keysOf (failed[0].payload),
                   (std::vector<std::string> { "trackId", "clipId", "libraryItemId", "ok", "error" }));
        EXPECT_EQ (failed[0].payload["ok"], juce::var (false));
        EXPECT_EQ (failed[0].payload["error"].toString(), row.error);
    }

    EXPECT_TRUE (project.getTree().isEquivalentTo (before));
    EXPECT_FALSE (project.canUndo());
    EXPECT_TRUE (dirtyChanges.empty());
    // These belong to the work that follows an accepted clip, so a refusal must not have started
    // any of it.
    for (const auto* type : { "WAVEFORM_READY", "WAVEFORM_FAILED", "LIBRARY_ITEM_ANALYSIS", "PROJECT_BPM_APPLIED" })
        EXPECT_TRUE (ofType (sent, type).empty()) << type;

    // The engine keeps the one clip it had, reading its own source.
    EXPECT_EQ (clipPlayer.getNumClips(), 1u);
    // The duplicate row asks for "c1" with the 500 ms item. If the engine had swapped the source
    // before the document refused the id, this would read 500.
    EXPECT_NEAR (clipPlayer.getClipSourceLengthMs ("c1"), longSourceMs, 0.01);
    expectSameAudio (heardBefore, renderFromStart (renderSamples));
}

INSTANTIATE_TEST_SUITE_P (
    Rows, ClipAddRefusal,
    testing::Values (
        RefusalCase { "MissingTrackId", { { "clipId", "c-new" }, { "libraryItemId", "short" } }, nullptr },
        RefusalCase { "EmptyClipId", { { "trackId", "t1" }, { "clipId", "" }, { "libraryItemId", "short" } }, nullptr },
        RefusalCase { "MissingLibraryItemId", { { "trackId", "t1" }, { "clipId", "c-new" } }, nullptr },
        RefusalCase { "UnknownLibraryItem", { { "trackId", "t1" }, { "clipId", "c-new" }, { "libraryItemId", "nope" } },
                      "Unknown library item" },
        RefusalCase { "DuplicateClipId", { { "trackId", "t1" }, { "clipId", "c1" }, { "libraryItemId", "short" } },
                      "duplicate clipId or unknown trackId" }),
    test::rowName);

TEST_F (ClipAddWorld, AnUnreadableFileIsRefusedWithTheEnginesReason)
{
    const auto before = project.getTree().createCopy();
    dispatch ("CLIP_ADD", request ({ { "trackId", "t1" }, { "clipId", "c-new" }, { "libraryItemId", "gone" } }));
    const auto failed = ofType (sentOnceSettled (0), "CLIP_ADD_FAILED");
    ASSERT_EQ (failed.size(), 1u);
    // Only the start of the text is compared, as the rest depends on where the test's sources lie.
    EXPECT_TRUE (failed[0].payload["error"].toString().startsWith ("file does not exist: "));
    EXPECT_TRUE (project.getTree().isEquivalentTo (before));
    EXPECT_FALSE (clipPlayer.hasClip ("c-new"));
}

TEST_F (ClipAddWorld, AClipOnAMutedTrackIsSilent)
{
    ASSERT_TRUE (project.addTrack ("muted", 0));
    // The mute is set before the clip exists, so the added clip has to pick it up from its track
    // instead of receiving a later change.
    ASSERT_TRUE (project.setTrackMuted ("muted", true));
    const auto heardBefore = renderFromStart (renderSamples);
    dispatch ("CLIP_ADD", request ({ { "trackId", "muted" }, { "clipId", "c-new" }, { "libraryItemId", "short" } }));
    // Without this check a clip that never reached the engine would pass as a silent one.
    ASSERT_TRUE (clipPlayer.hasClip ("c-new"));
    expectSameAudio (heardBefore, renderFromStart (renderSamples));
}

} // namespace
} // namespace quorvalen
