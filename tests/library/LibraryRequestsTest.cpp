// The LIBRARY item requests through the dispatcher: adding (with the tempo
// work each kind starts), relinking (every clip of the item rebuilt and
// sounding as before), classifying, re-analysing and removing items, and the
// malformed requests that change nothing.
#include "support/BackgroundWork.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/clips/ClipWorld.h"
#include "library/TempoJobRegistry.h"
#include "library/TempoWorld.h"
#include "project/ProjectFile.h"
#include "project/TransitionSync.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <algorithm>
#include <memory>
#include <cmath>
#include <ostream>

namespace quorvalen
{
namespace
{
using test::jsonObject;

// Each test starts from one source item "song" that has a key but no tempo, with one clip "c" on
// it. The project is clean and its undo history empty, so whatever a test then finds dirty or
// undoable came from its own steps.
class LibraryRequests : public test::TempoWorld
{
protected:
    void SetUp() override
    {
        TempoWorld::SetUp();
        // The clicks run at 120 BPM for 6 s, which is why the item below is 6000 ms long and why
        // the re-analysis test expects a tempo near 120.
        song = writeClicks ("song.wav", 120.0, 6.0);
        addItem ("song", song, 6000.0);
        // A key is set so that tests can tell one that was kept ("Am") from one replaced or
        // removed.
        ASSERT_TRUE (project.setLibraryItemKey ("song", "Am"));
        // The last three numbers after the item are start, length and offset into the file; the
        // trailing 0 is not a time. ClipPlayer::addClip takes offset before length.
        ASSERT_TRUE (project.addClip ("t1", "c", "song", 0.0, 6000.0, 0.0, 0));
        project.markClean();
        // The steps above would otherwise leave an undo step, and the tests that assert canUndo()
        // is false could not hold.
        project.clearUndoHistory();
    }

    juce::File song;
};

/** An item of a file that need not exist: what a request starts is seen
    before any job runs. */
juce::var addPayload (const char* itemId, const char* kind, std::initializer_list<std::pair<const char*, juce::var>> more = {})
{
    // The path follows from the id: "new" gives /music/new.wav.
    auto payload = jsonObject ({ { "itemId", itemId }, { "filePath", "/music/" + juce::String (itemId) + ".wav" }, { "kind", kind } });
    // The extra fields are written last, so one that repeats a name from the base payload replaces
    // it. A void var is stored as a property too, which is how a row sends an explicit null.
    for (const auto& [key, value] : more)
        payload.getDynamicObject()->setProperty (key, value);
    return payload;
}

//==============================================================================
struct AddCase
{
    const char* name;
    juce::var payload;
    /** May be empty; `add` dispatches another LIBRARY_ADD first. */
    std::function<void (ProjectState&, const std::function<void (const juce::var&)>& add)> arrange;
    // A failed ASSERT in here or in `arrange` only leaves the lambda; the test body carries on
    // after it.
    std::function<void (const ProjectState&, const TempoJobRegistry&)> check;
    friend void PrintTo (const AddCase& row, std::ostream* os) { *os << row.name; }
};

// WithParamInterface adds the parameter to a fixture that already derives from a gtest Test;
// TestWithParam would bring in a second Test base.
class LibraryAdd : public LibraryRequests, public testing::WithParamInterface<AddCase> {};

// The row's own preparation runs first, then the pool is held, then the request goes out, and the
// check looks at the document and the job registry straight away, without waiting for any job.
TEST_P (LibraryAdd, WritesTheItemAndStartsWhatItsKindNeeds)
{
    // Rows that need no preparation leave this function empty, and calling an empty std::function
    // would throw.
    if (GetParam().arrange)
        GetParam().arrange (project, [this] (const juce::var& payload) { dispatch ("LIBRARY_ADD", payload); });
    holdPool();  // a detection started stays in flight where the row can see it

    dispatch ("LIBRARY_ADD", GetParam().payload);

    GetParam().check (project, tempoJobs);
}

// The rows cover the three kinds (a source is analysed, a stem and a saved clip are not) and how
// an add treats fields that are unknown, null, out of range or left out.
INSTANTIATE_TEST_SUITE_P (
    Cases, LibraryAdd,
    testing::Values (
        AddCase { "SourceIsAnalysed",
                  addPayload ("new", "source", { { "fileName", "new.wav" }, { "durationMs", 2000.0 }, { "sampleRate", 44100 },
                                                 { "channelCount", 1 }, { "key", "C" }, { "name", "New" }, { "collapsed", true } }),
                  {},
                  [] (const ProjectState& p, const TempoJobRegistry& jobs)
                  {
                      const auto item = p.findLibraryItem ("new");
                      ASSERT_TRUE (item.isValid());
                      EXPECT_EQ (item["kind"].toString(), "source");
                      // The payload's "fileName" ends up as the item's name, while its "name"
                      // becomes displayName. Swapping the two would show here, as "new.wav" and
                      // "New" differ.
                      EXPECT_EQ (item["name"].toString(), "new.wav");
                      EXPECT_EQ (item["displayName"].toString(), "New");
                      EXPECT_EQ ((double) item["durationMs"], 2000.0);
                      EXPECT_EQ ((int) item["sampleRate"], 44100);
                      EXPECT_EQ (item["key"].toString(), "C");
                      EXPECT_TRUE ((bool) item["collapsed"]);
                      EXPECT_TRUE (jobs.isInFlight ("new"));
                      // The label says "Update" even though the item is new: adding and updating
                      // share one undo name.
                      EXPECT_EQ (p.getUndoLabel(), "Update library item");
                  } },
        AddCase { "StemInheritsItsSourcesTempo",
                  addPayload ("stem", "stem", { { "sourceItemId", "song" }, { "sourceInMs", 0.0 } }),
                  [] (ProjectState& p, const auto&) { ASSERT_TRUE (p.setLibraryItemBpm ("song", 120.0)); },
                  [] (const ProjectState& p, const TempoJobRegistry& jobs)
                  {
                      EXPECT_EQ (p.findLibraryItem ("stem")["kind"].toString(), "stem");
                      // Only "song" was given a tempo, in the arrange step, so the 120 must have
                      // come through sourceItemId.
                      EXPECT_EQ (p.getLibraryItemTempo ("stem"), 120.0);
                      EXPECT_FALSE (jobs.isInFlight ("stem")) << "a stem is never analysed on its own";
                  } },
        AddCase { "SavedClipTakesItsWarp",
                  addPayload ("saved", "clip", { { "sourceItemId", "song" }, { "warpEnabled", true }, { "warpMode", "tonal" },
                                                 { "tempoRatio", 9.0 }, { "semitones", -3 }, { "cents", 20 } }),
                  {},
                  [] (const ProjectState& p, const TempoJobRegistry& jobs)
                  {
                      const auto item = p.findLibraryItem ("saved");
                      EXPECT_TRUE ((bool) item["warpEnabled"]);
                      EXPECT_EQ (item["warpMode"].toString(), "tonal");
                      // The payload asks for 9.0. A ratio beyond the limit is stored as the limit,
                      // and the rest of the request still applies.
                      EXPECT_EQ ((double) item["tempoRatio"], maxTempoRatio);
                      // The payload holds whole numbers; they are read back as doubles, so -3
                      // compares as -3.0.
                      EXPECT_EQ ((double) item["semitones"], -3.0);
                      EXPECT_EQ ((double) item["cents"], 20.0);
                      EXPECT_FALSE (jobs.isInFlight ("saved"));
                  } },
        AddCase { "SavedClipIgnoresAnUnknownWarpMode",
                  addPayload ("saved", "clip", { { "warpMode", "Tonal" }, { "semitones", 2 } }),
                  {},
                  [] (const ProjectState& p, const TempoJobRegistry&)
                  {
                      const auto item = p.findLibraryItem ("saved");
                      // Mode names are case-sensitive: "Tonal" is not "tonal". Only that field is
                      // dropped, and the semitones sent with it are still stored.
                      EXPECT_FALSE (item.hasProperty ("warpMode"));
                      EXPECT_EQ ((double) item["semitones"], 2.0);
                  } },
        AddCase { "SavedClipNullRatioClearsIt",
                  addPayload ("saved", "clip", { { "tempoRatio", juce::var() } }),
                  [] (ProjectState& p, const auto& add)
                  {
                      // An explicit null differs from a field left out: it removes the stored
                      // value. The first add puts 1.5 there so that the second has something to
                      // remove.
                      add (addPayload ("saved", "clip", { { "tempoRatio", 1.5 } }));
                      // Without this the row would also pass if the ratio had never been stored.
                      ASSERT_EQ ((double) p.findLibraryItem ("saved")["tempoRatio"], 1.5);
                  },
                  [] (const ProjectState& p, const TempoJobRegistry&)
                  { EXPECT_FALSE (p.findLibraryItem ("saved").hasProperty ("tempoRatio")); } },
        AddCase { "ExistingItemKeepsWhatIsNotGiven",
                  jsonObject ({ { "itemId", "song" }, { "filePath", "/music/moved.wav" }, { "kind", "mystery" } }),
                  {},
                  [] (const ProjectState& p, const TempoJobRegistry&)
                  {
                      // The id already exists, so the add acts as an update: the path is replaced,
                      // the unknown kind "mystery" is ignored, and the key and length missing from
                      // the payload stay as the fixture set them.
                      const auto item = p.findLibraryItem ("song");
                      EXPECT_EQ (item["filePath"].toString(), "/music/moved.wav");
                      EXPECT_EQ (item["kind"].toString(), "source");
                      EXPECT_EQ (item["key"].toString(), "Am");
                      EXPECT_EQ ((double) item["durationMs"], 6000.0);
                  } }),
    test::rowName);

//==============================================================================
struct RefusalCase
{
    const char* name;
    const char* type;
    juce::var payload;
    friend void PrintTo (const RefusalCase& row, std::ostream* os) { *os << row.name; }
};

// The fixture's item matters here: rows that leave out another field still name the real "song",
// so the refusal is due to that field and not to an unknown item.
class LibraryRefusals : public LibraryRequests, public testing::WithParamInterface<RefusalCase> {};

// A refusal must be silent in every way the test can see: same tree, no undo step, no detection,
// no new project state and no error message.
TEST_P (LibraryRefusals, ChangeNothingAndAnswerNothing)
{
    // A ValueTree is a handle to shared data, so a deep copy is needed; a plain copy would be
    // compared with itself and always match.
    const auto treeBefore = project.getTree().createCopy();

    dispatch (GetParam().type, GetParam().payload);

    EXPECT_TRUE (project.getTree().isEquivalentTo (treeBefore));
    EXPECT_FALSE (project.canUndo());
    // This matters for the re-analysis row, which names a real item and lacks only the path.
    EXPECT_FALSE (tempoJobs.isInFlight ("song"));
    // Messages are collected after background work has settled, so that one sent late would still
    // be caught.
    const auto sent = sentOnceSettled (0);
    EXPECT_TRUE (ofType (sent, "PROJECT_STATE").empty());
    EXPECT_TRUE (ofType (sent, "ENGINE_ERROR").empty());
}

// Each row breaks one requirement: a field is missing or empty, an item id is unknown, or a value
// is not recognised. "Simple" is refused for its capital letter; "simple" is accepted in the
// settings test below.
INSTANTIATE_TEST_SUITE_P (
    Cases, LibraryRefusals,
    testing::Values (
        RefusalCase { "AddWithoutItemId", "LIBRARY_ADD", jsonObject ({ { "filePath", "/music/x.wav" } }) },
        RefusalCase { "AddWithEmptyFilePath", "LIBRARY_ADD", jsonObject ({ { "itemId", "x" }, { "filePath", "" } }) },
        RefusalCase { "RelinkUnknownItem", "LIBRARY_ITEM_RELINK", jsonObject ({ { "itemId", "nope" }, { "filePath", "/music/x.wav" } }) },
        RefusalCase { "RelinkWithoutPath", "LIBRARY_ITEM_RELINK", jsonObject ({ { "itemId", "song" } }) },
        RefusalCase { "AudioTypeUnknown", "LIBRARY_ITEM_SET_AUDIO_TYPE", jsonObject ({ { "itemId", "song" }, { "audioType", "Simple" } }) },
        RefusalCase { "AudioTypeWithoutItem", "LIBRARY_ITEM_SET_AUDIO_TYPE", jsonObject ({ { "audioType", "simple" } }) },
        RefusalCase { "CoverHiddenWithoutItem", "LIBRARY_ITEM_SET_COVER_HIDDEN", jsonObject ({ { "hidden", true } }) },
        RefusalCase { "CoverOverrideWithoutItem", "LIBRARY_ITEM_SET_COVER_OVERRIDE", jsonObject ({ { "coverFile", "/c.png" } }) },
        RefusalCase { "ReanalyseWithoutFilePath", "LIBRARY_REANALYSE", jsonObject ({ { "itemId", "song" } }) },
        RefusalCase { "RemoveWithoutItemId", "LIBRARY_REMOVE", jsonObject ({ { "cleanup", true } }) },
        RefusalCase { "RemoveUnknownItem", "LIBRARY_REMOVE", jsonObject ({ { "itemId", "nope" } }) }),
    test::rowName);

//==============================================================================
struct SettingCase
{
    const char* name;
    const char* type;
    // Holds only the setting itself; the test adds the itemId.
    juce::var payload;
    // The document's name for the setting can differ from the request's: "hidden" is stored as
    // coverArtHidden and "coverFile" as coverArtOverride.
    const char* property;
    juce::var expected;  // void: the property is removed
    friend void PrintTo (const SettingCase& row, std::ostream* os) { *os << row.name; }
};

class LibraryItemSettings : public LibraryRequests, public testing::WithParamInterface<SettingCase> {};

// These settings are part of the project, so they make it dirty and need saving, yet undo must not
// step through them.
TEST_P (LibraryItemSettings, AreWrittenWithoutAnUndoStep)
{
    // All three settings start out set, and to values the rows do not ask for. That way a removal
    // has something to remove, and a write is a visible change.
    ASSERT_TRUE (project.setLibraryItemAudioType ("song", "music"));
    ASSERT_TRUE (project.setLibraryItemCoverHidden ("song", true));
    ASSERT_TRUE (project.setLibraryItemCoverOverride ("song", "/covers/old.png"));
    // The setters above have touched the project; after this, only the request can account for it
    // being dirty.
    project.markClean();

    auto payload = GetParam().payload;
    // Copying a var shares the object inside it, so the id is written into the row's own payload.
    // Running a row again just writes the same id once more.
    payload.getDynamicObject()->setProperty ("itemId", "song");
    dispatch (GetParam().type, payload);

    const auto item = project.findLibraryItem ("song");
    // Reading an absent property also gives a void var, so comparing values would not tell a
    // removed property from one stored as void; hasProperty does.
    if (GetParam().expected.isVoid())
        EXPECT_FALSE (item.hasProperty (GetParam().property));
    else
        EXPECT_EQ (item[GetParam().property], GetParam().expected);
    // The undo history was last cleared in SetUp, so this also covers the three direct setters
    // above: they must not record a step either.
    EXPECT_FALSE (project.canUndo());
    EXPECT_TRUE (project.isDirty());
}

// The default state is stored as no property at all: "auto", a missing audioType, hidden = false
// and a missing coverFile all remove the property instead of writing a value.
INSTANTIATE_TEST_SUITE_P (
    Cases, LibraryItemSettings,
    testing::Values (
        SettingCase { "Simple", "LIBRARY_ITEM_SET_AUDIO_TYPE", jsonObject ({ { "audioType", "simple" } }), "audioType", "simple" },
        SettingCase { "AutoRemovesTheType", "LIBRARY_ITEM_SET_AUDIO_TYPE", jsonObject ({ { "audioType", "auto" } }), "audioType", {} },
        SettingCase { "NoTypeRemovesIt", "LIBRARY_ITEM_SET_AUDIO_TYPE", jsonObject ({}), "audioType", {} },
        SettingCase { "CoverShown", "LIBRARY_ITEM_SET_COVER_HIDDEN", jsonObject ({ { "hidden", false } }), "coverArtHidden", {} },
        SettingCase { "CoverOverride", "LIBRARY_ITEM_SET_COVER_OVERRIDE", jsonObject ({ { "coverFile", "/covers/new.png" } }),
                      "coverArtOverride", "/covers/new.png" },
        SettingCase { "CoverOverrideRemoved", "LIBRARY_ITEM_SET_COVER_OVERRIDE", jsonObject ({}), "coverArtOverride", {} }),
    test::rowName);

//==============================================================================
struct ItemIdCase
{
    const char* name;
    const char* type;
    juce::var payload;
    // The middle part of the field reader's warning. With "is empty" the full text is: field
    // 'itemId' is empty; envelope ignored.
    const char* readerWarning;
    friend void PrintTo (const ItemIdCase& row, std::ostream* os) { *os << row.name; }
};

class LibraryItemIdReading : public LibraryRequests, public testing::WithParamInterface<ItemIdCase> {};

// Two warnings are expected, once each: one from the field reader saying what is wrong with the
// id, and one that names the request, such as "LIBRARY_ITEM_SET_MANUAL_TEMPO missing itemId".
TEST_P (LibraryItemIdReading, WarnsOfAMissingIdAsARequiredFieldAndChangesNothing)
{
    // Must exist before the dispatch, or the warnings would not be captured.
    test::TestLog log;
    if (! log.isOurs())
        GTEST_SKIP() << "the warnings are seen through the log";
    const auto treeBefore = project.getTree().createCopy();

    dispatch (GetParam().type, GetParam().payload);

    EXPECT_TRUE (project.getTree().isEquivalentTo (treeBefore));
    EXPECT_EQ (log.count ({ "WARN", juce::String ("field 'itemId' ") + GetParam().readerWarning + "; envelope ignored" }), 1);
    EXPECT_EQ (log.count ({ "WARN", juce::String (GetParam().type) + " missing itemId" }), 1);
}

// An id of the wrong type, the number 7, is reported just like a missing one and is not converted
// to "7"; only an empty string gets its own wording.
INSTANTIATE_TEST_SUITE_P (
    Cases, LibraryItemIdReading,
    testing::Values (
        ItemIdCase { "AudioTypeWithoutId", "LIBRARY_ITEM_SET_AUDIO_TYPE", jsonObject ({ { "audioType", "simple" } }),
                     "missing or non-string" },
        ItemIdCase { "AudioTypeWithAnEmptyId", "LIBRARY_ITEM_SET_AUDIO_TYPE",
                     jsonObject ({ { "itemId", "" }, { "audioType", "simple" } }), "is empty" },
        ItemIdCase { "CoverHiddenWithoutId", "LIBRARY_ITEM_SET_COVER_HIDDEN", jsonObject ({ { "hidden", true } }),
                     "missing or non-string" },
        ItemIdCase { "CoverOverrideWithANumberForId", "LIBRARY_ITEM_SET_COVER_OVERRIDE",
                     jsonObject ({ { "itemId", 7 }, { "coverFile", "/c.png" } }), "missing or non-string" },
        ItemIdCase { "ManualTempoWithoutId", "LIBRARY_ITEM_SET_MANUAL_TEMPO", jsonObject ({ { "bpm", 120.0 } }),
                     "missing or non-string" },
        ItemIdCase { "ManualTempoWithAnEmptyId", "LIBRARY_ITEM_SET_MANUAL_TEMPO",
                     jsonObject ({ { "itemId", "" }, { "bpm", 120.0 } }), "is empty" }),
    test::rowName);

//==============================================================================
TEST_F (LibraryRequests, AReanalysisForgetsTheTempoAndDetectsItAgain)
{
    // 90 is deliberately not the file's real tempo of 120, so the result shows whether the file
    // was really analysed again.
    ASSERT_TRUE (project.setLibraryItemBpm ("song", 90.0));
    // With the pool free, detection could finish before the checks below and the cleared tempo
    // would never be seen.
    holdPool();

    // 5999 differs from the stored 6000, so the check below proves that the length was written.
    // The key is left out on purpose.
    dispatch ("LIBRARY_REANALYSE", jsonObject ({ { "itemId", "song" }, { "filePath", song.getFullPathName() }, { "durationMs", 5999.0 } }));

    const auto item = project.findLibraryItem ("song");
    EXPECT_FALSE (item.hasProperty ("bpm")) << "cleared while the new analysis runs";
    EXPECT_EQ ((double) item["durationMs"], 5999.0);
    EXPECT_EQ (item["key"].toString(), "Am") << "no key given: the key stays";
    EXPECT_EQ (item["kind"].toString(), "source");
    EXPECT_TRUE (tempoJobs.isInFlight ("song"));

    // Lets the held pool run the detection; everything checked above had to be read before this
    // point.
    release.signal();
    const auto analysis = ofType (sentOnceSettled (0), "LIBRARY_ITEM_ANALYSIS");
    // Must be an ASSERT, because the lines below index the first element.
    ASSERT_EQ (analysis.size(), 1u);
    EXPECT_EQ (analysis[0].payload["itemId"].toString(), "song");
    EXPECT_NEAR ((double) analysis[0].payload["bpm"], 120.0, 1.0) << "found in the file again, not the old 90";
    // The tempo must reach the document as well as the message that reports it.
    EXPECT_NEAR (project.getLibraryItemTempo ("song"), 120.0, 1.0);
}

// The counterpart of the test above: a key left out is kept, while one given as an empty string is
// removed.
TEST_F (LibraryRequests, AReanalysisWithAnEmptyKeyRemovesIt)
{
    // Keeps the detection waiting, so the item is seen as the request alone left it.
    holdPool();
    dispatch ("LIBRARY_REANALYSE", jsonObject ({ { "itemId", "song" }, { "filePath", song.getFullPathName() }, { "key", "" } }));
    EXPECT_FALSE (project.findLibraryItem ("song").hasProperty ("key"));
}

//==============================================================================
struct PrefetchCase
{
    const char* name;
    const char* type;
    const char* itemId;
    const char* kind;  // LIBRARY_ADD only
    friend void PrintTo (const PrefetchCase& row, std::ostream* os) { *os << row.name; }
};

class LibraryDecodePrefetch : public LibraryRequests, public testing::WithParamInterface<PrefetchCase> {};

// Both requests should have the compressed file decoded in the background and the item's playback
// path pointed at the decoded copy, while filePath may still name the original.
TEST_P (LibraryDecodePrefetch, NotesTheDecodedCopyOfACompressedFile)
{
    // FLAC goes through the built-in reader, so no external decoder is needed.
    const auto flac = sources.getChildFile ("loop.flac");
    {
        // 4410 samples at 44.1 kHz are 0.1 s of stereo. The enclosing scope matters: the writer's
        // destructor finishes the FLAC file, which has to happen before the request reads it.
        juce::AudioBuffer<float> tone (2, 4410);
        for (int i = 0; i < tone.getNumSamples(); ++i)
            for (int channel = 0; channel < 2; ++channel)
                tone.setSample (channel, i, 0.25f * std::sin (0.02f * (float) i * (float) (channel + 1)));
        juce::FlacAudioFormat format;
        // The writer takes ownership of the raw stream pointer and closes the file when it is
        // destroyed.
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (new juce::FileOutputStream (flac), 44100.0, 2, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples()));
    }

    // One payload serves both request types; the relink row simply sends an empty kind.
    dispatch (GetParam().type, jsonObject ({ { "itemId", GetParam().itemId }, { "filePath", flac.getFullPathName() },
                                             { "kind", GetParam().kind }, { "sourceItemId", "song" } }));
    // The messages are not needed; the call is made for its wait, since the decode runs in the
    // background.
    sentOnceSettled (0);

    EXPECT_EQ (project.getLibraryItemPlaybackFilePath (GetParam().itemId), decodedCache.cachePathFor (flac).getFullPathName());
    // A noted path is not enough: the decoded file must really be there to be played.
    EXPECT_TRUE (decodedCache.cachePathFor (flac).existsAsFile());
}

INSTANTIATE_TEST_SUITE_P (Cases, LibraryDecodePrefetch,
                          testing::Values (PrefetchCase { "Relink", "LIBRARY_ITEM_RELINK", "song", "" },
                                           PrefetchCase { "AddedStem", "LIBRARY_ADD", "stem", "stem" }),
                          test::rowName);

//==============================================================================
struct RemoveCase
{
    const char* name;
    bool cleanup;
    friend void PrintTo (const RemoveCase& row, std::ostream* os) { *os << row.name; }
};

class LibraryRemove : public LibraryRequests, public testing::WithParamInterface<RemoveCase> {};

// Both forms of removal drop the item, cancel its detection and leave its clip alone. They differ
// in whether undo can bring the item back and whether the saved file is rewritten.
TEST_P (LibraryRemove, TakesTheItemButLeavesItsClips)
{
    const auto projectFile = sources.getChildFile ("set.qvproj");
    // Saved while "song" is still in the library, so the file lists it unless the request itself
    // rewrites the file.
    ASSERT_TRUE (saveProjectFile (projectFile, project).wasOk());
    projectPath = projectFile.getFullPathName();
    project.markClean();
    // The fixture put the clip only in the document; the engine needs its own to show that
    // playback survives. Here offset (0) comes before length (6000).
    ASSERT_TRUE (clipPlayer.addClip ("t1", "c", song, 0.0, 0.0, 6000.0, 1.0f));

    // Held so that the detection for "song" is still unfinished when the item is removed; a
    // finished one could not be cancelled.
    holdPool();
    // A second item that the removal must not touch.
    dispatch ("LIBRARY_ADD", addPayload ("other", "source"));
    dispatch ("LIBRARY_REANALYSE", jsonObject ({ { "itemId", "song" }, { "filePath", song.getFullPathName() } }));
    ASSERT_TRUE (tempoJobs.isInFlight ("song"));
    // The add above left an undo step, which would hide whether the removal made one.
    project.clearUndoHistory();

    dispatch ("LIBRARY_REMOVE", jsonObject ({ { "itemId", "song" }, { "cleanup", GetParam().cleanup } }));

    EXPECT_FALSE (project.hasLibraryItem ("song"));
    EXPECT_TRUE (project.hasLibraryItem ("other"));
    EXPECT_EQ (project.getClipLibraryItemId ("c"), "song") << "the clip stays where it was";
    EXPECT_TRUE (clipPlayer.hasClip ("c")) << "and keeps playing";
    EXPECT_TRUE (tempoJobs.isCancelled ("song")) << "its detection reports nothing";

    juce::ValueTree saved;
    ASSERT_TRUE (readProjectFile (projectFile, saved).ok);
    // A missing child gives an invalid tree, and searching that gives another invalid one, so the
    // chain ends in false instead of failing.
    const auto savedHasSong = saved.getChildWithName ("LIBRARY").getChildWithProperty ("id", "song").isValid();
    if (GetParam().cleanup)
    {
        EXPECT_FALSE (project.canUndo()) << "a clean-up is final";
        EXPECT_FALSE (savedHasSong) << "nor does the file on disk list it";
    }
    else
    {
        EXPECT_EQ (project.getUndoLabel(), "Remove library item");
        // The undoable form changes only the project in memory; the file keeps the item until the
        // next save.
        EXPECT_TRUE (savedHasSong);
        ASSERT_TRUE (project.undo());
        EXPECT_TRUE (project.hasLibraryItem ("song"));
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, LibraryRemove,
                          testing::Values (RemoveCase { "Undoable", false }, RemoveCase { "Cleanup", true }), test::rowName);

//==============================================================================
/** A relink while clips of the item carry settings: the clips are rebuilt on
    the new file and must sound as before, only with the new file's audio.
    The new file is the old one negated, so the rebuilt clip's output is
    exactly the old output negated when, and only when, every setting came
    back: a clip rebuilt without one sounds different. A stretcher does not
    render the same twice (its start depends on how the read-ahead runs), so
    a warped clip is compared by where it falls silent, which its ratio sets. */
enum class Compared
{
    sampleBySample,
    byWhereItEnds
};

struct RelinkCase
{
    const char* name;
    /** Gives clip "c" one setting, in the document and in the engine alike. */
    std::function<void (ProjectState&, ClipPlayer&)> apply;
    // Exact comparison is the default; only the two warp rows choose the other.
    Compared compared = Compared::sampleBySample;
    friend void PrintTo (const RelinkCase& row, std::ostream* os) { *os << row.name; }
};

// Uses its own world instead of LibraryRequests: a ramp file whose sample values are known, and a
// clip that exists with the same timing in the document and in the engine. The relink rebuilds
// from the document, so any mismatch between the two would look like a lost setting.
class LibraryRelink : public test::DispatchHarness, public testing::WithParamInterface<RelinkCase>
{
protected:
    static constexpr int blockSamples = 64;
    static constexpr int renderSamples = 21600;  // 450 ms: both clips and their stops

    void SetUp() override
    {
        DispatchHarness::SetUp();
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (blockSamples, test::clipRateHz);
        // The limiter could reshape the output by itself; without it, differences between renders
        // come from the clips.
        engine.setSafetyLimiterEnabled (false, ParameterChange::immediate);

        ASSERT_TRUE (media.createDirectory());
        original = test::writeRampFile (media, 2);
        // The left channel is the negated ramp and the right the plain ramp, because the
        // two-channel original holds them the other way round. Both channels of the new file are
        // thus the old ones negated.
        juce::AudioBuffer<float> negated (2, (int) test::rampSamples);
        for (int k = 0; k < (int) test::rampSamples; ++k)
        {
            negated.setSample (0, k, -test::rampValue (k));
            negated.setSample (1, k, test::rampValue (k));
        }
        test::writeWav (moved, negated, test::clipRateHz);

        ASSERT_TRUE (project.addTrack ("t1", 0));
        LibraryItemRecord record;
        record.itemId = "song";
        record.filePath = original.getFullPathName();
        record.fileName = original.getFileName();
        record.durationMs = 1000.0;
        record.sampleRateHz = 48000;
        record.channelCount = 2;
        record.kind = "source";
        ASSERT_TRUE (project.upsertLibraryItem (record));
        // The value also matters to the row that follows the project tempo: 125 over 100 gives its
        // ratio of 1.25.
        ASSERT_TRUE (project.setLibraryItemBpm ("song", 100.0));  // no detection starts
        // The clip plays 250 ms of the file from 100 ms in. The engine call below says the same
        // with length and offset swapped in order.
        ASSERT_TRUE (project.addClip ("t1", "c", "song", 0.0, 250.0, 100.0, 0));
        ASSERT_TRUE (clipPlayer.addClip ("t1", "c", original, 0.0, 100.0, 250.0, 1.0f));
    }

    void TearDown() override
    {
        // The engine lets go of its playback resources before the folder holding the files is
        // deleted.
        engine.getOutputSource().releaseResources();
        media.deleteRecursively();
    }

    /** The output from timeline 0, pulled block by block as ClipWorld does. */
    juce::AudioBuffer<float> renderFromStart()
    {
        // Clips and clock both go back to 0, so that renders made one after another cover the same
        // stretch and can be compared sample by sample.
        clipPlayer.positionAll (0);
        engine.getMasterClock().samplePosition = 0;
        engine.getPlaybackActivity().transportRunning = true;
        juce::AudioBuffer<float> take (2, renderSamples), block (2, blockSamples);
        for (int done = 0; done < renderSamples; done += blockSamples)
        {
            // Rendering here runs faster than real time, so each block waits for the read-ahead;
            // otherwise gaps would depend on thread timing.
            EXPECT_TRUE (clipPlayer.primeClipSources (test::backgroundWorkWaitMs)) << "the read-ahead stalled";
            block.clear();
            engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
            // 21600 is not a multiple of 64: after 337 full blocks, at sample 21568, only 32
            // samples remain, and jmin keeps the copy inside the buffer.
            for (int channel = 0; channel < 2; ++channel)
                take.copyFrom (channel, done, block, channel, 0, juce::jmin (blockSamples, renderSamples - done));
        }
        engine.getPlaybackActivity().transportRunning = false;
        return take;
    }

    /** The last sample of either channel above the noise floor; -1 when silent. */
    static int lastAudibleSample (const juce::AudioBuffer<float>& take)
    {
        // Searches backwards from sample 21599, so the first hit is the last audible sample.
        for (int i = renderSamples; --i >= 0;)
            if (std::abs (take.getSample (0, i)) > 1.0e-4f || std::abs (take.getSample (1, i)) > 1.0e-4f)
                return i;
        return -1;
    }

    // Compares `a` with `b` times `sign`: 1 asks whether the two are equal, -1 whether one is the
    // other negated. With a = 0.2, b = -0.2 and sign = -1 the difference is 0.
    static float largestDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, float sign)
    {
        float largest = 0.0f;
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < renderSamples; ++i)
                largest = juce::jmax (largest, std::abs (a.getSample (channel, i) - sign * b.getSample (channel, i)));
        return largest;
    }

    juce::File media = folder.getSiblingFile (folder.getFileName() + "-media");
    // `moved` is built from `media`, and members are initialised in order of declaration, so
    // `media` has to stay above it.
    juce::File original, moved = media.getChildFile ("moved.wav");
};

// Renders three times: without the setting, with it, and after the relink. The first pair proves
// that the setting can be heard, the second that the rebuilt clip still has it.
TEST_P (LibraryRelink, RebuildsEveryClipOfTheItemWithAllItsSettings)
{
    const auto plain = renderFromStart();
    GetParam().apply (project, clipPlayer);
    const auto before = renderFromStart();
    // If the setting changed nothing audible, losing it in the relink would go unnoticed.
    ASSERT_GT (largestDifference (before, plain, 1.0f), 1.0e-3f) << "the setting is audible";
    const auto warpModeBefore = clipPlayer.getClipWarpMode ("c");
    // Clears the steps made by applying the setting, so the label checked below belongs to the
    // relink.
    project.clearUndoHistory();

    dispatch ("LIBRARY_ITEM_RELINK", jsonObject ({ { "itemId", "song" }, { "filePath", moved.getFullPathName() } }));

    EXPECT_EQ (project.getLibraryItemFilePath ("song"), moved.getFullPathName());
    EXPECT_EQ (project.getUndoLabel(), "Relink library item");
    const auto after = renderFromStart();
    EXPECT_EQ (clipPlayer.getClipWarpMode ("c"), warpModeBefore);
    if (GetParam().compared == Compared::sampleBySample)
    {
        // The sign of -1 expects the negated file, so this also fails if the clip still plays the
        // old one.
        EXPECT_LT (largestDifference (after, before, -1.0f), 1.0e-5f) << "the new file, played exactly as before";
    }
    else
    {
        // At 48 kHz this is 480 samples. The setting must move the end by more than twice that, so
        // the 10 ms tolerance below cannot hide a lost ratio.
        const auto tenMs = (int) (test::clipRateHz / 100.0);
        ASSERT_GT (std::abs (lastAudibleSample (before) - lastAudibleSample (plain)), 2 * tenMs) << "the ratio is audible";
        EXPECT_NEAR (lastAudibleSample (after), lastAudibleSample (before), tenMs) << "played at the same ratio";
    }
    // A rebuild that left the old clip behind, or failed to add the new one, would make the two
    // counts differ.
    EXPECT_EQ (clipPlayer.getNumClips(), project.getAllClipIds().size());
    const auto sent = sentOnceSettled (0);
    // One state message for the whole relink, even in the transition row, where two clips are
    // rebuilt.
    EXPECT_EQ (std::count_if (sent.begin(), sent.end(), [] (const auto& m) { return m.type == "PROJECT_STATE"; }), 1);
}

juce::Array<juce::var> fallingEnvelope()
{
    // The gain falls from 1.0 to 0.1 over exactly the clip's 250 ms, so the whole clip is
    // affected.
    return { jsonObject ({ { "timeMs", 0.0 }, { "gain", 1.0 } }), jsonObject ({ { "timeMs", 250.0 }, { "gain", 0.1 } }) };
}

// Each row has to make the same change in both places: the first render after it plays the
// engine's copy, and the relink rebuilds from the document's.
INSTANTIATE_TEST_SUITE_P (
    Settings, LibraryRelink,
    testing::Values (
        RelinkCase { "Reverse",
                     [] (ProjectState& p, ClipPlayer& c)
                     {
                         p.setClipReversed ("c", true);
                         c.setClipReversed ("c", true);
                     } },
        RelinkCase { "Envelope",
                     [] (ProjectState& p, ClipPlayer& c)
                     {
                         p.setClipEnvelopePoints ("c", fallingEnvelope());
                         c.setClipEnvelope ("c", fallingEnvelope());
                     } },
        RelinkCase { "Warp",
                     [] (ProjectState& p, ClipPlayer& c)
                     {
                         p.setClipWarp ("c", true, juce::String ("tonal"), 1.5, false, 3.0, std::nullopt, std::nullopt);
                         // The cents left unset in the document correspond to 0.0 in the engine.
                         c.setClipWarp ("c", true, juce::String ("tonal"), 1.5, 3.0, 0.0);
                     },
                     Compared::byWhereItEnds },
        RelinkCase { "WarpFollowingTheProjectTempo",
                     [] (ProjectState& p, ClipPlayer& c)
                     {
                         // The item's tempo is 100, so a project at 125 gives 125 / 100 = 1.25,
                         // the ratio handed to the engine below.
                         p.setBpm (125.0);
                         // Neither mode nor ratio is stored, so the relink has to work both out
                         // again; the engine gets the resulting "rhythmic" and 1.25 directly.
                         p.setClipWarp ("c", true, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt);
                         c.setClipWarp ("c", true, juce::String ("rhythmic"), 1.25, 0.0, 0.0);
                     },
                     Compared::byWhereItEnds },
        RelinkCase { "Brake",
                     [] (ProjectState& p, ClipPlayer& c)
                     {
                         p.setClipBrake ("c", true);
                         // The document records only that the brake is on, so the engine is given
                         // its own default length and curve, which the relink must arrive at
                         // again.
                         c.setClipBrake ("c", c.getBrakeDefaultSeconds(), c.getBrakeDefaultCurve());
                     } },
        RelinkCase { "Backspin",
                     [] (ProjectState& p, ClipPlayer& c)
                     {
                         p.setClipBackspin ("c", true);
                         c.setClipBackspin ("c", c.getBackspinDefaultSeconds(), c.getBackspinDefaultSpeed(),
                                            c.getBackspinDefaultCurve());
                     } },
        RelinkCase { "TransitionFades",
                     [] (ProjectState& p, ClipPlayer& c)
                     {
                         // The second clip starts at 150 ms while the first runs until 250 ms, so
                         // they overlap for 100 ms. It ends at 400 ms, inside the 450 ms rendered.
                         ASSERT_TRUE (p.addClip ("t1", "d", "song", 150.0, 250.0, 400.0, 0));
                         ASSERT_TRUE (c.addClip ("t1", "d", juce::File (p.getLibraryItemFilePath ("song")), 150.0, 400.0, 250.0, 1.0f));
                         ASSERT_TRUE (p.addTransition ("t1", "x", "c", "d", jsonObject ({ { "kind", "linear" } })));
                         // The fades are worked out from the document's transitions, so this comes
                         // after the transition is added and both clips exist in the engine.
                         applyTransitionFadesToClips (c, p);
                     } }),
    test::rowName);

} // namespace
} // namespace quorvalen
