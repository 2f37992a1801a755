// The bounds of the document's values: texts cut on load and on edit,
// numbers of a file brought into the ranges the edits keep, and ids that a
// file gives twice made unique again, the first holder keeping its own.
#include "project/DocumentLimits.h"

#include "core/JsonWriter.h"
#include "project/ProjectIds.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/ScratchPattern.h"
#include "ProjectTestSupport.h"
#include "support/ParamNames.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace quorvalen
{
namespace
{
using test::node;
using test::scratchPatternJson;

// Measures UTF-8 bytes without the terminator, because the bound counts bytes. A character count
// would differ as soon as a text holds "é", which is one character but two bytes.
size_t bytesOf (const juce::var& text)
{
    return text.toString().getNumBytesAsUTF8();
}

//==============================================================================
TEST (DocumentLimits, ALoadCutsEveryTextBeyondTheBoundAtACharacterAndKeepsTheTextsWithRulesOfTheirOwn)
{
    // Created before the load, so that the warning the load writes can be counted at the end of
    // the test.
    test::TestLog log;
    // "é" is two bytes: 4095 bytes of "a" leave no room for it, so a cut in
    // the middle of a character would leave an invalid byte.
    const auto longName = juce::String::repeatedString ("a", 4095) + juce::String::repeatedString (juce::CharPointer_UTF8 ("\xc3\xa9"), 1 << 19);
    // The slash and the repeated "p" add up to exactly maxDocumentTextBytes, the longest text that
    // still fits. One byte lost or one byte too strict a comparison would show up in the path
    // check below.
    const auto path = "/" + juce::String::repeatedString ("p", maxDocumentTextBytes - 1);
    // 4 characters times 262144 make 1048576, far above the general text bound, so this value
    // stays whole only if a plugin's state is exempt from it.
    const auto pluginState = juce::String::repeatedString ("QUJD", 1 << 18);  // a megabyte of Base64
    // Exactly at its own limit, so the first load has to keep it. The second load at the end adds
    // a single character to step over.
    const auto exportSettings = juce::String::repeatedString ("e", maxExportSettingsChars);

    // The over-long text sits at each level a load has to visit: the project itself, a track, a
    // plugin and a clip inside the track, a library item, and a name buried in a scratch pattern's
    // JSON. That makes seven places, the number the log line is checked for.
    ProjectState project;
    const auto loaded = node (
        ProjectIds::PROJECT, { { "name", longName }, { "exportSettingsJson", exportSettings }, { "viewFxTab", longName } },
        { node (ProjectIds::TRACK, { { "id", "t" }, { "name", longName } },
                { node (ProjectIds::PLUGIN, { { "id", "s" }, { "state", pluginState }, { "manufacturer", longName } }),
                  node (ProjectIds::CLIP, { { "id", "c" }, { "libraryItemId", "i" }, { "clipName", longName } }) }),
          node (ProjectIds::LIBRARY, {}, { node (ProjectIds::ITEM, { { "id", "i" }, { "filePath", path }, { "displayName", longName } }) }),
          node (ProjectIds::SCRATCH_PATTERNS, {},
                { node (ProjectIds::SCRATCH_PATTERN, { { "id", "p" }, { "scratchPatternData", scratchPatternJson ("p", longName) } }) }) });
    // The load has to succeed: an over-long text is shortened, not a reason to refuse the project.
    ASSERT_TRUE (project.loadProjectTree (loaded, {}).wasOk());

    const auto& root = project.getTree();
    const auto track = project.findTrack ("t");
    // One byte short of the bound, since a whole "é" after 4095 bytes would end at 4097. The cut
    // steps back to the last complete character instead of filling the bound.
    const auto cut = juce::String::repeatedString ("a", 4095);
    EXPECT_EQ (root.getProperty (ProjectIds::name).toString(), cut);
    EXPECT_EQ (root.getProperty (ProjectIds::viewFxTab).toString(), cut);
    EXPECT_EQ (track.getProperty (ProjectIds::name).toString(), cut);
    EXPECT_EQ (bytesOf (track.getChildWithName (ProjectIds::PLUGIN).getProperty (ProjectIds::manufacturer)), 4095u);
    EXPECT_EQ (bytesOf (project.findClip ("c").getProperty (ProjectIds::clipName)), 4095u);
    EXPECT_EQ (bytesOf (project.findLibraryItem ("i").getProperty (ProjectIds::displayName)), 4095u);
    // The pattern's name is not a property of the tree but part of the JSON text in
    // scratchPatternData. Reading it back shows both that the cut reaches inside that text and
    // that the result still parses.
    const auto pattern = readStoredScratchPattern (
        root.getChildWithName (ProjectIds::SCRATCH_PATTERNS).getChild (0).getProperty (ProjectIds::scratchPatternData));
    ASSERT_TRUE (pattern.has_value());
    EXPECT_EQ (pattern->name, cut);

    // A path as long as the system allows, a plugin's state and export
    // settings at their own limit stay whole.
    EXPECT_EQ (project.getLibraryItemFilePath ("i"), path);
    EXPECT_EQ (track.getChildWithName (ProjectIds::PLUGIN).getProperty (ProjectIds::state).toString(), pluginState);
    EXPECT_EQ (project.getExportSettingsJson(), exportSettings);

    // The state every client is sent stays small.
    const auto state = buildProjectStatePayload ({}, project, ProjectStateKind::update);
    // The payload's object is expected to be a PreparedJson, which carries its text ready made.
    // The cast gives null for another kind of object, so the assertion has to come before the size
    // is read.
    const auto* text = dynamic_cast<const PreparedJson*> (state.getObject());
    ASSERT_NE (text, nullptr);
    // The limit is 131072 bytes, while the loaded names come to about seven megabytes and the
    // plugin state to one more. The payload can only pass with the names cut and without the
    // plugin state in full.
    EXPECT_LT (text->text().size(), 128u << 10);
    if (log.isOurs())
    {
        // The logged size is that of the text before the cut: 4095 bytes of "a" plus 524288 times
        // two bytes of "é" give 1052671. The load writes one line for all seven cuts and names
        // just the first.
        EXPECT_EQ (log.count ({ "WARN", "load: over-long texts cut (7, first: PROJECT name 1052671 bytes" }), 1);
    }

    // Export settings beyond their own limit are dropped, as an edit refuses them.
    ASSERT_TRUE (project.loadProjectTree (node (ProjectIds::PROJECT, { { "exportSettingsJson", exportSettings + "e" } }), {}).wasOk());
    // The text is dropped whole, not shortened. The same project still held valid settings from
    // the first load, so an empty result also shows that a second load does not leave the old
    // value behind.
    EXPECT_TRUE (project.getExportSettingsJson().isEmpty());
}

// Sends the same over-long text through the editing methods, with no load involved. The edits that
// report a result must succeed, so a long name is shortened and not refused; the getters and the
// tree then show what was stored.
TEST (DocumentLimits, AnEditCutsALongNameLikeALoad)
{
    const auto longName = juce::String::repeatedString ("n", 1 << 20);
    // Each "n" is one byte, so the cut text fills the bound exactly, unlike the two-byte case of
    // the load test.
    const auto cut = juce::String::repeatedString ("n", maxDocumentTextBytes);
    ProjectState project;
    // The track and the library item are added before the clip, which names both by id.
    ASSERT_TRUE (project.addTrack ("t", 0));
    LibraryItemRecord record;
    record.itemId = "i";
    record.filePath = "/a.wav";
    // The file name, the key and the display name are long; the id, path and kind are short. The
    // loop over the item's properties below checks these three.
    record.fileName = longName;
    record.durationMs = 1000.0;
    record.sampleRateHz = 48000;
    record.channelCount = 2;
    record.key = longName;
    record.kind = "source";
    record.displayName = longName;
    ASSERT_TRUE (project.upsertLibraryItem (record));
    ASSERT_TRUE (project.addClip ("t", "c", "i", 0, 100, 0, 0));

    project.setName (longName);
    ASSERT_TRUE (project.setTrackName ("t", longName));
    ASSERT_TRUE (project.setClipName ("c", longName));
    project.setAudioOutput (longName, longName);
    // The text is the id of no track, yet it is stored and cut like the others: this setter does
    // not require the track to exist.
    project.setViewSelectedTrack (longName);
    ASSERT_TRUE (project.saveScratchPattern (scratchPatternJson ("p", longName)));

    EXPECT_EQ (project.getName(), cut);
    EXPECT_EQ (project.findTrack ("t").getProperty (ProjectIds::name).toString(), cut);
    EXPECT_EQ (project.getClipName ("c"), cut);
    EXPECT_EQ (project.getAudioOutputDeviceName(), cut);
    EXPECT_EQ (project.getViewSelectedTrack(), cut);
    // The record's fileName ends up under the item's name property, which is why the loop asks for
    // name and not for a file name.
    for (const auto& key : { ProjectIds::name, ProjectIds::displayName, ProjectIds::key })
        EXPECT_EQ (project.findLibraryItem ("i").getProperty (key).toString(), cut) << key.toString();
    const auto pattern = readStoredScratchPattern (
        project.getTree().getChildWithName (ProjectIds::SCRATCH_PATTERNS).getChild (0).getProperty (ProjectIds::scratchPatternData));
    ASSERT_TRUE (pattern.has_value());
    EXPECT_EQ (pattern->name, cut);
}

//==============================================================================
struct NumberCase
{
    const char* name;
    // Held by reference, as is the key, so a row must name identifiers that outlive the test run,
    // such as those of ProjectIds. A temporary identifier would leave the row dangling once the
    // table is built.
    const juce::Identifier& type;
    const juce::Identifier& key;
    // A var and not a double, so that a row can also hold an integer or a text where a number
    // belongs.
    juce::var stored;
    juce::var expected;  // void: removed, so the value reads as its default
};

class LoadedNumber : public testing::TestWithParam<NumberCase> {};

// Puts one stored value into an otherwise minimal project, loads it, finds the same node again by
// its id "x" and compares the property. A row of a further node type needs a branch both where the
// node is attached and where it is looked up, because the last branch of the lookup takes it for a
// track.
TEST_P (LoadedNumber, IsBroughtIntoTheRangeAnEditKeeps)
{
    const auto& row = GetParam();
    auto target = node (row.type, { { "id", "x" } });
    target.setProperty (row.key, row.stored, nullptr);
    // A ValueTree is a shared handle, so for a project row the loaded tree is the target itself.
    // For other rows it is an empty project that the target is hung into.
    auto loaded = row.type == ProjectIds::PROJECT ? target : node (ProjectIds::PROJECT, {});
    // The target goes where the lookups expect its type: a clip inside a track, an item inside the
    // library, a track directly under the project.
    if (row.type == ProjectIds::CLIP)
        loaded.appendChild (node (ProjectIds::TRACK, { { "id", "t" } }, { target }), nullptr);
    else if (row.type == ProjectIds::ITEM)
        loaded.appendChild (node (ProjectIds::LIBRARY, {}, { target }), nullptr);
    else if (row.type != ProjectIds::PROJECT)
        loaded.appendChild (target, nullptr);

    ProjectState project;
    ASSERT_TRUE (project.loadProjectTree (loaded, {}).wasOk());
    const auto stored = row.type == ProjectIds::PROJECT ? project.getTree()
                      : row.type == ProjectIds::CLIP   ? project.findClip ("x")
                      : row.type == ProjectIds::ITEM   ? project.findLibraryItem ("x")
                                                       : project.findTrack ("x");
    // An invalid tree has no properties at all, so without this check a row that expects a removal
    // would pass even if the load had lost the node.
    ASSERT_TRUE (stored.isValid());
    // A removed property must be absent, not merely void. Other values are compared as vars, which
    // match numbers by value across integer and double, so -3 equals -3.0.
    if (row.expected.isVoid())
        EXPECT_FALSE (stored.hasProperty (row.key)) << stored.getProperty (row.key).toString();
    else
        EXPECT_EQ (stored.getProperty (row.key), row.expected);
}

// Close to the largest double but still finite, so a check for infinity alone would let it
// through.
const auto huge = 1.0e308;
// The smallest positive double. It passes a test for "greater than zero", so only a real lower
// bound catches it.
const auto tiny = 5.0e-324;
// Comparisons with NaN are false, so it has no nearest bound to be moved to; its row expects the
// property to be removed.
const auto nan = std::numeric_limits<double>::quiet_NaN();

// Most rows expect the nearest bound: a bpm of -1 becomes 20. Values with no sensible neighbour
// are removed: NaN, a number given as text, the sample rate 22050, an item tempo of 0. A fraction
// for a whole number is rounded, -2.6 to -3. A day is 86400000 ms, so 9.0e7 lies just above it.
// Clip offsets and in points may be negative, hence -1 and -250 stay and the lower bound is
// -maxTimelineMs. GoogleTest needs the generated names to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P (Cases, LoadedNumber, testing::Values (
    NumberCase { "BpmNegative", ProjectIds::PROJECT, ProjectIds::bpm, -1.0, 20.0 },
    NumberCase { "BpmHuge", ProjectIds::PROJECT, ProjectIds::bpm, huge, 300.0 },
    NumberCase { "BpmDenormal", ProjectIds::PROJECT, ProjectIds::bpm, tiny, 20.0 },
    NumberCase { "BpmNotANumber", ProjectIds::PROJECT, ProjectIds::bpm, nan, {} },
    NumberCase { "BpmAsText", ProjectIds::PROJECT, ProjectIds::bpm, "1e308", {} },
    NumberCase { "BpmInRange", ProjectIds::PROJECT, ProjectIds::bpm, 128.5, 128.5 },
    NumberCase { "PlayheadHuge", ProjectIds::PROJECT, ProjectIds::playheadMs, huge, maxTimelineMs },
    NumberCase { "ProjectLengthNegative", ProjectIds::PROJECT, ProjectIds::projectLengthMs, -5.0, 0.0 },
    NumberCase { "ProjectLengthOverADay", ProjectIds::PROJECT, ProjectIds::projectLengthMs, 9.0e7, maxProjectLengthMs },
    NumberCase { "MasterVolumeHuge", ProjectIds::PROJECT, ProjectIds::masterVolume, huge, 1.0 },
    NumberCase { "MixdownStartBarHuge", ProjectIds::PROJECT, ProjectIds::mixdownStartBar, huge, maxMixdownStartBar },
    NumberCase { "BarCounterStartFraction", ProjectIds::PROJECT, ProjectIds::barCounterStart, -2.6, -3 },
    NumberCase { "TargetSampleRateUnsupported", ProjectIds::PROJECT, ProjectIds::targetSampleRate, 22050, {} },
    NumberCase { "TargetSampleRateSupported", ProjectIds::PROJECT, ProjectIds::targetSampleRate, 48000, 48000 },
    NumberCase { "ZoomTiny", ProjectIds::PROJECT, ProjectIds::viewPxPerSecond, tiny, minViewPxPerSecond },
    NumberCase { "SelectionEndHuge", ProjectIds::PROJECT, ProjectIds::viewTimelineSelectionEndMs, huge, maxTimelineMs },
    NumberCase { "TrackGainHuge", ProjectIds::TRACK, ProjectIds::gain, huge, maxTrackGain },
    NumberCase { "TrackPanNegativeHuge", ProjectIds::TRACK, ProjectIds::pan, -huge, -1.0 },
    NumberCase { "TrackHeightTiny", ProjectIds::TRACK, ProjectIds::heightPx, tiny, minTrackHeightPx },
    NumberCase { "ToneHuge", ProjectIds::TRACK, ProjectIds::toneBassDb, huge, 15.0 },
    NumberCase { "ClipOffsetHuge", ProjectIds::CLIP, ProjectIds::offsetMs, huge, maxTimelineMs },
    NumberCase { "ClipOffsetNegativeAsAMoveLeavesIt", ProjectIds::CLIP, ProjectIds::offsetMs, -1.0, -1.0 },
    NumberCase { "ClipOffsetNegativeHuge", ProjectIds::CLIP, ProjectIds::offsetMs, -huge, -maxTimelineMs },
    NumberCase { "ClipInPointBeforeTheFile", ProjectIds::CLIP, ProjectIds::inMs, -250.0, -250.0 },
    NumberCase { "ClipInPointHugeNegative", ProjectIds::CLIP, ProjectIds::inMs, -huge, -maxTimelineMs },
    NumberCase { "ClipDurationHuge", ProjectIds::CLIP, ProjectIds::durationMs, huge, maxTimelineMs },
    NumberCase { "ClipTempoRatioTiny", ProjectIds::CLIP, ProjectIds::tempoRatio, tiny, minTempoRatio },
    NumberCase { "ClipSemitonesHuge", ProjectIds::CLIP, ProjectIds::semitones, huge, maxPitchShiftSemitones },
    NumberCase { "ItemTempoNone", ProjectIds::ITEM, ProjectIds::bpm, 0.0, {} },
    NumberCase { "ItemTempoHuge", ProjectIds::ITEM, ProjectIds::bpm, huge, maxProjectBpm },
    NumberCase { "ItemDurationHuge", ProjectIds::ITEM, ProjectIds::durationMs, huge, maxTimelineMs }),
    test::rowName);

//==============================================================================
TEST (DocumentLimits, ALoadGivesEachDuplicateIdAFreshOneAndTheFirstHolderKeepsItsOwn)
{
    test::TestLog log;
    // The offset tells clips with the same id apart after the load.
    auto clip = [] (const char* id, const char* itemId, double offsetMs)
    { return node (ProjectIds::CLIP, { { "id", id }, { "libraryItemId", itemId }, { "offsetMs", offsetMs }, { "durationMs", 100.0 } }); };
    auto item = [] (const char* id, const char* path) { return node (ProjectIds::ITEM, { { "id", id }, { "filePath", path } }); };

    ProjectState project;
    // Seven ids repeat where they must not: two clips "c", one of them in another track, and one
    // each of transition, plugin, beat repeat, track and item. The plugin "s" in track "u", the
    // markers and the patterns repeat ids too, but are expected to keep them.
    const auto loaded = node (
        ProjectIds::PROJECT, {},
        { node (ProjectIds::TRACK, { { "id", "t" }, { "name", "first" } },
                { clip ("c", "i", 0.0), clip ("c", "i", 500.0),
                  node (ProjectIds::TRANSITION, { { "id", "x" }, { "leftClipId", "c" }, { "rightClipId", "d" } }),
                  node (ProjectIds::TRANSITION, { { "id", "x" }, { "leftClipId", "c" }, { "rightClipId", "d" } }),
                  node (ProjectIds::PLUGIN, { { "id", "s" } }), node (ProjectIds::PLUGIN, { { "id", "s" } }),
                  node (ProjectIds::BEAT_REPEAT, { { "id", "r" } }), node (ProjectIds::BEAT_REPEAT, { { "id", "r" } }) }),
          node (ProjectIds::TRACK, { { "id", "t" }, { "name", "second" } }, { clip ("d", "i", 0.0), clip ("c", "j", 0.0) }),
          node (ProjectIds::TRACK, { { "id", "u" } }, { node (ProjectIds::PLUGIN, { { "id", "s" } }) }),
          node (ProjectIds::LIBRARY, {}, { item ("i", "/a.wav"), item ("i", "/b.wav"), item ("j", "/c.wav") }),
          node (ProjectIds::MARKERS, {}, { node (ProjectIds::MARKER, { { "id", "m" }, { "positionMs", 0.0 } }),
                                           node (ProjectIds::MARKER, { { "id", "m" }, { "positionMs", 900.0 } }) }),
          node (ProjectIds::SCRATCH_PATTERNS, {},
                { node (ProjectIds::SCRATCH_PATTERN, { { "id", "p" }, { "scratchPatternData", scratchPatternJson ("p", "one") } }),
                  node (ProjectIds::SCRATCH_PATTERN, { { "id", "p" }, { "scratchPatternData", scratchPatternJson ("p", "two") } }) }) });
    ASSERT_TRUE (project.loadProjectTree (loaded, {}).wasOk());

    // Every node is still there, and no two of a kind share an id where they are looked up.
    const auto& root = project.getTree();
    // The set swallows repeats, so its size equals the number of clips only if the ids differ
    // across all tracks, not just within one.
    std::set<juce::String> clipIds;
    int clips = 0;
    for (const auto& track : root)
        for (const auto& child : track)
            if (child.hasType (ProjectIds::CLIP) && ++clips)
                clipIds.insert (child.getProperty (ProjectIds::id).toString());
    EXPECT_EQ (clips, 4);
    EXPECT_EQ (clipIds.size(), 4u);

    // Looks at direct children only and keeps their order, so index 0 is the first holder and
    // index 1 the repeat.
    auto idsOf = [] (const juce::ValueTree& parent, const juce::Identifier& type)
    {
        juce::StringArray ids;
        for (const auto& child : parent)
            if (child.hasType (type))
                ids.add (child.getProperty (ProjectIds::id).toString());
        return ids;
    };
    // The size assertion leaves only this lambda, not the test, and guards the two index reads
    // after it.
    auto expectUniqueWithFirst = [&] (const juce::ValueTree& parent, const juce::Identifier& type, const char* firstId)
    {
        auto ids = idsOf (parent, type);
        ASSERT_GE (ids.size(), 2) << type.toString();
        EXPECT_EQ (ids[0], firstId) << type.toString();
        EXPECT_NE (ids[1], firstId) << type.toString();
        // Parsing the id and printing it again gives the same text only if it already was a dashed
        // UUID, which shows that the id is freshly made and not the old one with a suffix.
        EXPECT_TRUE (juce::Uuid (ids[1]).toDashedString() == ids[1]) << ids[1];
    };
    const auto firstTrack = root.getChild (0);
    expectUniqueWithFirst (root, ProjectIds::TRACK, "t");
    expectUniqueWithFirst (firstTrack, ProjectIds::TRANSITION, "x");
    expectUniqueWithFirst (firstTrack, ProjectIds::PLUGIN, "s");
    expectUniqueWithFirst (firstTrack, ProjectIds::BEAT_REPEAT, "r");
    // Markers and patterns keep theirs: their requests say which of two they take.
    EXPECT_EQ (idsOf (root.getChildWithName (ProjectIds::MARKERS), ProjectIds::MARKER), juce::StringArray ({ "m", "m" }));
    EXPECT_EQ (idsOf (root.getChildWithName (ProjectIds::SCRATCH_PATTERNS), ProjectIds::SCRATCH_PATTERN),
               juce::StringArray ({ "p", "p" }));
    // Item "j" comes after the repeated "i", so a new id must also avoid one that appears later in
    // the list. Only the difference from both is checked here, not the form of the id.
    const auto items = idsOf (root.getChildWithName (ProjectIds::LIBRARY), ProjectIds::ITEM);
    ASSERT_EQ (items.size(), 3);
    EXPECT_EQ (items[0], "i");
    EXPECT_TRUE (items[1] != "i" && items[1] != "j") << items[1];
    EXPECT_EQ (items[2], "j");

    // The first holder keeps the id and what refers to it; a plugin of
    // another track keeps an id its own track does not repeat.
    EXPECT_EQ (project.findTrack ("t").getProperty (ProjectIds::name).toString(), "first");
    // The first clip "c" starts at 0 and its repeat in the same track at 500, so 0 rules out that
    // the lookup now finds that repeat.
    EXPECT_EQ (static_cast<double> (project.findClip ("c").getProperty (ProjectIds::offsetMs)), 0.0);
    EXPECT_EQ (project.getLibraryItemFilePath ("i"), "/a.wav");
    // Child 2 is track "u": the load keeps the order of the children, and the tracks come before
    // the library.
    EXPECT_EQ (idsOf (root.getChild (2), ProjectIds::PLUGIN)[0], "s");
    if (log.isOurs())
    {
        // One line covers all renames. The second clip of the first track is the first repeat in
        // the tree's order, so it is the one named; the expected text stops at the quote because
        // the new id differs on each run.
        EXPECT_EQ (log.count ({ "WARN", "load: duplicate ids renamed (7, first: CLIP id 'c' -> '" }), 1);
    }
}

} // namespace
} // namespace quorvalen
