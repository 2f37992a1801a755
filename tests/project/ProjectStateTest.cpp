/*
 * Checks that ProjectState keeps its ValueTree, dirty flag, undo history and id or path lookups in
 * step while setters, undo, redo, loads and direct node writes change the project. Each test
 * builds its own ProjectState, so no state passes between tests. Undoable edits mostly run through
 * inTransaction, which opens and closes one transaction per edit, so that one undo() takes back
 * one edit. Tests that measure the effect of a single write first discard what their setup left
 * behind, by clearing the undo history or marking the project clean. Two table-driven suites run
 * one body over many kinds of write, while the last tests walk a single project through a long
 * sequence in which each step starts from the state before it.
 */
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "ProjectTestSupport.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

#include <functional>
#include <vector>

namespace quorvalen
{
namespace
{
using test::DirtyLog;
using test::inTransaction;

TEST (ProjectState, StartsAsACleanUntitledProjectWithLibraryAndMarkers)
{
    ProjectState project;
    const auto& tree = project.getTree();
    // The name is the one property stored at the start, so the getters checked below answer from
    // their defaults and not from the tree.
    EXPECT_EQ (tree.getNumProperties(), 1);
    EXPECT_EQ (tree.getProperty (ProjectIds::name).toString(), "Untitled");
    ASSERT_EQ (tree.getNumChildren(), 2);
    EXPECT_TRUE (tree.getChild (0).hasType (ProjectIds::LIBRARY));
    EXPECT_TRUE (tree.getChild (1).hasType (ProjectIds::MARKERS));
    EXPECT_FALSE (project.isDirty());
    EXPECT_FALSE (project.canUndo());

    EXPECT_EQ (project.getBpm(), 100.0);
    EXPECT_EQ (project.getMasterVolume(), 1.0f);
    EXPECT_TRUE (project.isSafetyLimiterEnabled());
    EXPECT_EQ (project.getBarCounterStart(), 1);
    EXPECT_EQ (project.getDelayNoteValue(), "1/8");
    EXPECT_EQ (project.getViewPxPerSecond(), 100.0);
    EXPECT_FALSE (project.getTimelineSelection().has_value());
}

// The dirty callback fires when the flag flips, not on each edit. Here the flag goes true at 120,
// stays true at 130 and after the first undo, and returns to false at the second undo, which gives
// two calls for four changes.
TEST (ProjectState, EditThenUndoIsCleanAndReportsEachChangeOnce)
{
    ProjectState project;
    DirtyLog log;
    log.attach (project);

    inTransaction (project, "Change tempo", [&] { project.setBpm (120.0); });
    EXPECT_TRUE (project.isDirty());
    inTransaction (project, "Change tempo", [&] { project.setBpm (130.0); });  // still dirty: no second call

    ASSERT_TRUE (project.undo());
    EXPECT_TRUE (project.isDirty());
    ASSERT_TRUE (project.undo());
    EXPECT_FALSE (project.isDirty());
    EXPECT_TRUE (project.lastUndoNeedsFullRebuild());  // a PROJECT property changed

    ASSERT_EQ (log.calls.size(), 2u);
    EXPECT_EQ (log.calls[0], std::make_pair (true, ProjectState::DirtyReason::edit));
    EXPECT_EQ (log.calls[1], std::make_pair (false, ProjectState::DirtyReason::edit));
}

TEST (ProjectState, DirtyIsTheDeepComparisonWithTheSavedSnapshot)
{
    ProjectState project;
    DirtyLog log;
    log.attach (project);

    // A live-only write reverted by hand is clean again.
    project.setName ("Song");
    project.setName ("Untitled");
    EXPECT_FALSE (project.isDirty());

    // markDirty leaves the snapshot alone: an edit and its undo end clean.
    project.markDirty();
    inTransaction (project, "Add track", [&] { project.addTrack ("t1", 0); });
    ASSERT_TRUE (project.undo());
    EXPECT_FALSE (project.isDirty());

    // Nested analysis scope: the reason follows the scope.
    {
        // The project is clean again at this point, so the tempo edit flips the flag and triggers
        // a callback. That has to happen while the scope object is alive, hence the inner braces:
        // the reason passed along is the one in force during the edit.
        ProjectState::AnalysisScope scope (project);
        inTransaction (project, "Tempo", [&] { project.setBpm (90.0); });
    }
    ASSERT_FALSE (log.calls.empty());
    EXPECT_EQ (log.calls.back(), std::make_pair (true, ProjectState::DirtyReason::analysis));

    // Takes the current tree, tempo 90 included, as the new saved state. The flag clears without
    // any edit being reverted, and the listener is told.
    project.markClean();
    EXPECT_FALSE (project.isDirty());
    EXPECT_EQ (log.calls.back().first, false);
}

// One row of the write table. The two flags are independent: setName, for example, makes the
// project dirty but leaves nothing to undo.
struct WriteKindCase
{
    const char* name;
    std::function<void (ProjectState&)> write;
    // Also gives the expected number of dirty callbacks: one if true, none if false.
    bool makesDirty;
    bool recordsUndo;

    // GoogleTest finds this through argument-dependent lookup and prints the row's name in failure
    // messages, where it would otherwise dump the bytes of the struct.
    friend void PrintTo (const WriteKindCase& c, std::ostream* os) { *os << c.name; }
};

class ProjectStateWriteKinds : public testing::TestWithParam<WriteKindCase> {};

// The track "t1" and the item "i1" must exist before the write, because several rows address them
// by id.
TEST_P (ProjectStateWriteKinds, TouchUndoAndDirtyAsTheirKindSays)
{
    ProjectState project;
    project.addTrack ("t1", 0);
    LibraryItemRecord record;
    record.itemId = "i1";
    record.filePath = "/tmp/a.wav";
    record.fileName = "a.wav";
    record.durationMs = 1000;
    record.sampleRateHz = 44100;
    record.channelCount = 2;
    record.kind = "source";
    record.collapsed = false;
    project.upsertLibraryItem (record);
    // Clears what the setup recorded and changed. Without these two calls canUndo() and isDirty()
    // could be true because of addTrack or upsertLibraryItem, and the rows that expect false would
    // prove nothing. The log is attached last so that it counts callbacks from the row's write
    // alone.
    project.clearUndoHistory();
    project.markClean();
    DirtyLog log;
    log.attach (project);

    // Rows that record no undo run inside a transaction too, which shows that opening and closing
    // one around such a write does not by itself make canUndo() true.
    inTransaction (project, "Edit", [&] { GetParam().write (project); });

    EXPECT_EQ (project.isDirty(), GetParam().makesDirty);
    EXPECT_EQ (project.canUndo(), GetParam().recordsUndo);
    EXPECT_EQ (log.calls.size(), GetParam().makesDirty ? 1u : 0u);
}

// The rows fall into three groups: undoable edits (dirty and undoable), live-only writes (dirty,
// not undoable), and view, transport, analysis and seeding writes (neither). A setter that moves
// to another group needs its two flags changed here.
INSTANTIATE_TEST_SUITE_P (
    Writes, ProjectStateWriteKinds,
    testing::Values (
        WriteKindCase { "undoableBpm", [] (ProjectState& p) { p.setBpm (128); }, true, true },
        WriteKindCase { "undoableTrackPan", [] (ProjectState& p) { p.setTrackPan ("t1", 0.5f); }, true, true },
        WriteKindCase { "liveOnlyName", [] (ProjectState& p) { p.setName ("Song"); }, true, false },
        WriteKindCase { "liveOnlyExport", [] (ProjectState& p) { p.setExportSettingsJson ("{}"); }, true, false },
        WriteKindCase { "liveOnlyItemKey", [] (ProjectState& p) { p.setLibraryItemKey ("i1", "Am"); }, true, false },
        WriteKindCase { "viewZoom", [] (ProjectState& p) { p.setViewPxPerSecond (250); }, false, false },
        WriteKindCase { "playhead", [] (ProjectState& p) { p.setPlayheadMs (5000); }, false, false },
        WriteKindCase { "metronome", [] (ProjectState& p) { p.setMetronomeEnabled (true); }, false, false },
        WriteKindCase { "selection", [] (ProjectState& p) { p.setTimelineSelection (TimelineSelection { 1, 2, true }); }, false, false },
        WriteKindCase { "analysisBpm", [] (ProjectState& p) { p.setLibraryItemBpm ("i1", 122); }, false, false },
        WriteKindCase { "bpmSeeded", [] (ProjectState& p) { p.setBpmSeeded (true); }, false, false }),
    test::rowName);

// One edit together with how its undo and redo must be reported: as an update of single clips, or
// as a change that calls for a full rebuild.
struct CaptureCase
{
    const char* name;
    std::function<void (ProjectState&)> edit;
    // When false, the undo must also name "c1" as the one changed clip, so a row with false has to
    // edit that clip and no other.
    bool fullRebuild;

    friend void PrintTo (const CaptureCase& c, std::ostream* os) { *os << c.name; }
};

class ProjectStateUndoCapture : public testing::TestWithParam<CaptureCase> {};

TEST_P (ProjectStateUndoCapture, TellsClipUpdatesFromStructuralChanges)
{
    ProjectState project;
    project.addTrack ("t1", 0);
    project.addTrack ("t2", 1);
    project.addClip ("t1", "c1", "i1", 0, 1000, 0, -1);
    // Leaves the row's edit as the only thing to undo, without the tracks and the clip added
    // above.
    project.clearUndoHistory();

    inTransaction (project, "Edit", [&] { GetParam().edit (project); });
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (project.lastUndoNeedsFullRebuild(), GetParam().fullRebuild);
    if (! GetParam().fullRebuild)
    {
        // The whole list is compared, so the id must appear exactly once. The "trimTwice" row
        // makes two writes to c1 in one transaction and still expects a single entry.
        EXPECT_EQ (project.getClipIdsChangedByLastUndo(), juce::StringArray ("c1"));
    }

    // Despite their names, the "last undo" queries describe a redo as well, and it must be classed
    // the same way as the undo.
    ASSERT_TRUE (project.redo());
    EXPECT_EQ (project.lastUndoNeedsFullRebuild(), GetParam().fullRebuild);
}

// Moving, trimming and reversing a clip are reported as clip updates. "rebind" needs a full
// rebuild although its call names just c1, because the clip then refers to another library item;
// adding a clip, changing its track or changing a track setting needs one too.
INSTANTIATE_TEST_SUITE_P (
    Edits, ProjectStateUndoCapture,
    testing::Values (
        CaptureCase { "move", [] (ProjectState& p) { p.setClipOffsetMs ("c1", 500); }, false },
        CaptureCase { "trimTwice", [] (ProjectState& p) { p.trimClip ("c1", 1, 2, 3); p.setClipReversed ("c1", true); }, false },
        CaptureCase { "add", [] (ProjectState& p) { p.addClip ("t1", "c2", "i1", 0, 10, 0, -1); }, true },
        CaptureCase { "rebind", [] (ProjectState& p) { p.setClipLibraryItemId ("c1", "i2"); }, true },
        CaptureCase { "toOtherTrack", [] (ProjectState& p) { p.moveClipToTrack ("c1", "t2"); }, true },
        CaptureCase { "trackSetting", [] (ProjectState& p) { p.setTrackGain ("t1", 0.5f); }, true }),
    test::rowName);

// Setting a value back to its default must remove the property instead of storing the default, so
// the tree ends with the same single property as a new project.
TEST (ProjectState, SparseSettingsLeaveNoPropertyAtTheirDefault)
{
    ProjectState project;
    project.setMasterVolume (0.5f);
    project.setSafetyLimiterEnabled (false);
    project.setMixGlueAmount (0.5f);
    project.setBarCounterStart (3);
    project.setMixdownStartBar (2);
    project.setTargetSampleRate (48000);
    project.setAudioOutput ("ALSA", "hw:0");
    project.setExportSettingsJson ("{\"format\":\"wav\"}");
    project.setReverbParameters (0.5f, 0.5f, 0.5f, 0.5f);
    project.setDelayParameters ("1/16", 0.5f, 0.5f, 0.5f);
    // Guards the final check, which would also pass if the setters stored nothing. Ten calls plus
    // the name make eleven, so more than 15 properties means that some calls store several.
    EXPECT_GT (project.getTree().getNumProperties(), 15);

    project.setMasterVolume (1.0f);
    project.setSafetyLimiterEnabled (true);
    project.setMixGlueAmount (0.0f);
    project.setBarCounterStart (1);
    project.setMixdownStartBar (1);
    project.setTargetSampleRate (0);
    project.setAudioOutput ({}, {});
    project.setExportSettingsJson ({});
    // 0.00005 is not zero, yet it must leave no property behind: an amount this close to the
    // default counts as the default.
    project.setReverbParameters (0.00005f, 0, 0, 0);
    project.setDelayParameters ("1/8", 0, 0, 0);
    EXPECT_EQ (project.getTree().getNumProperties(), 1);  // only the name
}

TEST (ProjectState, SettingsClampAndRefuseAsStored)
{
    ProjectState project;
    // The zoom is held between 10 and 800 pixels per second, so 5 becomes 10 and 1000 becomes 800.
    project.setViewPxPerSecond (5);
    EXPECT_EQ (project.getViewPxPerSecond(), 10.0);
    project.setViewPxPerSecond (1000);
    EXPECT_EQ (project.getViewPxPerSecond(), 800.0);

    // Infinity would be saved as null: non-finite view values take their fallback.
    for (const auto notFinite : { std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN() })
    {
        project.setViewPxPerSecond (notFinite);
        EXPECT_EQ (project.getViewPxPerSecond(), defaultViewPxPerSecond);
        project.setViewScrollX (notFinite);
        EXPECT_EQ (project.getViewScrollX(), 0.0);
        // Reads the raw property, because a getter that corrects values on reading could hide a
        // non-finite number left in the tree.
        EXPECT_TRUE (std::isfinite ((double) project.getTree().getProperty (ProjectIds::viewScrollX)));
    }

    // A blank name is replaced when it is written, so the tree itself holds "Untitled". The write
    // that follows goes past setName and shows that getName() trims on reading as well.
    project.setName ("  ");
    EXPECT_EQ (project.getTree().getProperty (ProjectIds::name).toString(), "Untitled");
    project.setPropertyWithoutDirtying (ProjectIds::name, "  x ");  // as a file may store it
    EXPECT_EQ (project.getName(), "x");

    // The result tells whether anything changed, so setting the same amount again returns false.
    EXPECT_TRUE (project.setMixGlueAmount (0.5f));
    EXPECT_FALSE (project.setMixGlueAmount (0.5f));

    // The limiter is already on by default, so this write changes nothing and must not leave an
    // empty step in the undo history.
    project.clearUndoHistory();
    project.setSafetyLimiterEnabled (true);
    EXPECT_FALSE (project.canUndo());

    // An unsupported note value refuses the whole call. All three amounts are 0.5, so a feedback
    // still at 0 shows that none of them was applied on its own.
    EXPECT_FALSE (project.setDelayParameters ("1/32", 0.5f, 0.5f, 0.5f));
    EXPECT_EQ (project.getDelayFeedback(), 0.0f);
}

TEST (ProjectState, ShorteningTheProjectTrimsOrClearsTheSelection)
{
    // An empty expected value means that the selection must be gone. With a length of 5000, the
    // range 1000 to 8000 is cut to 1000 to 5000, 6000 to 8000 starts past the end and is cleared,
    // and 1000 to 4000 already fits and stays.
    struct Case { double startMs, endMs; std::optional<std::pair<double, double>> expected; };
    for (const auto& c : { Case { 1000, 8000, std::pair { 1000.0, 5000.0 } }, Case { 6000, 8000, std::nullopt },
                           Case { 1000, 4000, std::pair { 1000.0, 4000.0 } } })
    {
        ProjectState project;
        project.setTimelineSelection (TimelineSelection { c.startMs, c.endMs, true });
        project.setProjectLengthMs (5000);
        const auto selection = project.getTimelineSelection();
        // Has to be an ASSERT: the branch below dereferences c.expected as soon as a selection
        // exists, so the two must agree first.
        ASSERT_EQ (selection.has_value(), c.expected.has_value());
        if (selection)
        {
            EXPECT_EQ (selection->startMs, c.expected->first);
            EXPECT_EQ (selection->endMs, c.expected->second);
            EXPECT_TRUE (selection->loop);
        }
        else
        {
            // The loop flag must go with the range. A property that is absent reads as a void var,
            // which converts to false, so removing it and storing false both pass.
            EXPECT_FALSE (static_cast<bool> (project.getTree().getProperty (ProjectIds::viewTimelineSelectionLoop)));
        }
    }
}

TEST (ProjectState, TimelineSelectionReadsOnlyValidNumbers)
{
    ProjectState project;
    // Stored values as a file may carry them, past the setter's checks.
    project.setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionStartMs, 2000);
    project.setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionEndMs, 1000);
    // The end, 1000, lies before the start, 2000, so the pair is read as no selection.
    EXPECT_FALSE (project.getTimelineSelection().has_value());
    // juce::var would convert this text to 3000, which lies after the start. It is still refused,
    // because the stored type must be a number; the same value as a number is accepted below.
    project.setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionEndMs, "3000");
    EXPECT_FALSE (project.getTimelineSelection().has_value());
    project.setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionEndMs, 3000);
    EXPECT_TRUE (project.getTimelineSelection().has_value());
}

TEST (ProjectState, PluginSlotsKeepChainOrderAndClampMoves)
{
    ProjectState project;
    project.addTrack ("t1", 0);
    for (const auto* slotId : { "a", "b", "c" })
        ASSERT_TRUE (project.addPluginSlot ("t1", test::pluginSlot (slotId, juce::String ("id-") + slotId)));
    // A slot id may occur once per track, even with another plugin identifier, and a slot without
    // an identifier is refused. Neither attempt may disturb the chain a, b, c checked below.
    EXPECT_FALSE (project.addPluginSlot ("t1", test::pluginSlot ("a", "other")));
    EXPECT_FALSE (project.addPluginSlot ("t1", test::pluginSlot ("d", {})));

    // Reads the slots again on every call, so each check sees the chain as it stands after the
    // latest move.
    auto order = [&]
    {
        juce::StringArray ids;
        for (const auto& slot : project.getPluginSlots ("t1"))
            ids.add (slot.slotId);
        return ids.joinIntoString (",");
    };

    // Positions outside the chain are clamped, not refused: -3 moves the slot to the front and 99
    // to the end, and both calls report success.
    EXPECT_TRUE (project.movePluginSlot ("t1", "c", -3));
    EXPECT_EQ (order(), "c,a,b");
    EXPECT_TRUE (project.movePluginSlot ("t1", "c", 99));
    EXPECT_EQ (order(), "a,b,c");

    // A node without identifier is skipped; format and bypass have defaults.
    juce::ValueTree bare (ProjectIds::PLUGIN);
    bare.setProperty (ProjectIds::id, "x", nullptr);
    project.findTrack ("t1").appendChild (bare, nullptr);
    EXPECT_EQ (order(), "a,b,c");
    EXPECT_EQ (project.getPluginSlots ("t1")[0].format, "VST3");

    EXPECT_TRUE (project.setPluginSlotState ("t1", "a", "AAAA"));
    EXPECT_EQ (project.getPluginSlots ("t1")[0].state, "AAAA");
}

TEST (ProjectState, RewritesPathsInsideAFolderOnly)
{
    ProjectState project;
    LibraryItemRecord record;
    record.itemId = "i1";
    record.filePath = "/tmp/old/stems/a.wav";
    record.playbackFilePath = "/tmp/old/decoded/a.wav";
    record.collapsed = false;
    project.upsertLibraryItem (record);
    LibraryItemRecord another;
    another.itemId = "i2";
    another.filePath = "/elsewhere/b.wav";
    another.collapsed = false;
    project.upsertLibraryItem (another);
    // The result counts rewritten paths, not items: i1 contributes two, its file and its playback
    // copy, and i2 lies outside the folder.
    EXPECT_EQ (project.rewritePaths ("/tmp/old", "/home/p"), 2);
    EXPECT_EQ (project.getLibraryItemFilePath ("i1"), "/home/p/stems/a.wav");
    EXPECT_EQ (project.getLibraryItemPlaybackFilePath ("i1"), "/home/p/decoded/a.wav");
    EXPECT_EQ (project.getLibraryItemFilePath ("i2"), "/elsewhere/b.wav");
    // An empty folder must match nothing. Taken as a plain prefix it would match every path in the
    // library.
    EXPECT_EQ (project.rewritePaths ({}, "/x"), 0);
}

/** Two tracks of two clips each, taken as saved. */
void addTwoTracksOfClips (ProjectState& project)
{
    // Clip ids are the track id plus the suffix, which gives t1a, t1b, t2a and t2b; the tests
    // below address the clips by these ids.
    for (const auto* track : { "t1", "t2" })
    {
        inTransaction (project, "Add track", [&] { project.addTrack (track, 0); });
        for (const auto* suffix : { "a", "b" })
            inTransaction (project, "Add clip", [&]
                           { project.addClip (track, juce::String (track) + suffix, "item", 0.0, 1000.0, 0.0, -1); });
    }
    project.markClean();
}

// Compares isDirty() with an independent answer, a full comparison against a copy of the saved
// tree, after every step. The expected value is computed and not written per step, so a new step
// needs no expectation of its own.
TEST (ProjectState, DirtyAgreesWithAWholeTreeComparisonThroughEditsUndoAndTrackChanges)
{
    ProjectState project;
    addTwoTracksOfClips (project);
    // The copy must be deep. A ValueTree is a handle to shared data, so a plain assignment would
    // follow every later edit and always compare as equal.
    const auto saved = project.getTree().createCopy();

    // The order matters, since each step works on what the previous one left. Every step returns
    // whether it took effect, and the editing steps open a transaction that the loop closes. Track
    // order and tempo are changed one after the other and put back one at a time, so the flag is
    // also checked while one of two differences remains.
    const std::vector<std::pair<const char*, std::function<bool()>>> steps {
        { "move a clip on the first track", [&] { project.beginUndoTransaction ("Move"); return project.setClipOffsetMs ("t1a", 50.0); } },
        { "move a clip on the second track", [&] { project.beginUndoTransaction ("Move"); return project.setClipOffsetMs ("t2b", 70.0); } },
        { "undo the second move", [&] { return project.undo(); } },
        { "add a track", [&] { project.beginUndoTransaction ("Add track"); return project.addTrack ("t3", 0); } },
        { "undo the first move while the track counts differ", [&] { return project.undo(); } },
        { "undo the new track", [&] { return project.undo(); } },
        { "redo the new track", [&] { return project.redo(); } },
        { "undo it again", [&] { return project.undo(); } },
        { "move a clip to the other track", [&] { project.beginUndoTransaction ("Move"); return project.moveClipToTrack ("t1b", "t2"); } },
        { "undo the clip's track change", [&] { return project.undo(); } },
        { "reorder the tracks", [&] { project.beginUndoTransaction ("Order"); return project.reorderTrack ("t2", 0); } },
        { "change the tempo", [&] { project.beginUndoTransaction ("Tempo"); project.setBpm (140.0); return true; } },
        { "put the order back by hand", [&] { project.beginUndoTransaction ("Order"); return project.reorderTrack ("t1", 0); } },
        { "put the tempo back by hand", [&] { project.beginUndoTransaction ("Tempo"); project.setBpm (100.0); return true; } },
        { "rename a clip", [&] { project.beginUndoTransaction ("Rename"); return project.setClipName ("t2a", "Kick"); } },
        { "remove the renamed clip's track", [&] { project.beginUndoTransaction ("Remove"); return ! project.removeTrack ("t2").isEmpty(); } },
        { "undo the removal", [&] { return project.undo(); } },
        { "undo the rename", [&] { return project.undo(); } },
    };
    for (const auto& [name, step] : steps)
    {
        SCOPED_TRACE (name);
        // Stops at the first step that has no effect, since the steps after it would run on a
        // state they were not written for.
        ASSERT_TRUE (step());
        project.closeUndoTransaction();
        EXPECT_EQ (project.isDirty(), ! project.getTree().isEquivalentTo (saved));
    }
}

// Looking up a clip by id must follow every way the tree can change: ProjectState edits, undo,
// properties written on the node itself, and loading.
TEST (ProjectState, FindsTheFirstClipOfAnIdThroughEditsUndoAndLoads)
{
    ProjectState project;
    addTwoTracksOfClips (project);
    // Gives the id of the track that holds the clip. For an unknown clip the invalid node has an
    // invalid parent, so the result is an empty string and not a crash.
    const auto parentOf = [&] (const char* clipId) { return project.findClip (clipId).getParent().getProperty (ProjectIds::id).toString(); };

    EXPECT_EQ (parentOf ("t2b"), "t2");
    inTransaction (project, "Remove", [&] { project.removeTrack ("t2"); });
    EXPECT_FALSE (project.findClip ("t2b").isValid());
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (parentOf ("t2b"), "t2");
    // Comparing ValueTrees with == tests for the same underlying node, not equal content. After
    // the undo the lookup must return the clip in the live tree, whose grandparent is the project
    // root, and not a detached one.
    EXPECT_TRUE (project.findClip ("t2b").getParent().getParent() == project.getTree());

    inTransaction (project, "Move", [&] { project.moveClipToTrack ("t1a", "t2"); });
    EXPECT_EQ (parentOf ("t1a"), "t2");
    inTransaction (project, "Remove", [&] { project.removeClip ("t1a"); });
    EXPECT_FALSE (project.findClip ("t1a").isValid());

    // An id rewritten on the node itself.
    project.findClip ("t1b").setProperty (ProjectIds::id, "renamed", nullptr);
    // No ProjectState method took part in this change, so the lookup has to notice changes in the
    // tree itself; otherwise the old id would still find the clip.
    EXPECT_FALSE (project.findClip ("t1b").isValid());
    EXPECT_EQ (parentOf ("renamed"), "t1");

    // Two clips of one id: the first in document order is the one.
    project.findClip ("t2b").setProperty (ProjectIds::id, "renamed", nullptr);
    EXPECT_EQ (parentOf ("renamed"), "t1");
    // Removes the first holder of the id, the clip on t1. The lookup must then fall through to the
    // one on t2, and go back to t1 after the undo.
    inTransaction (project, "Remove", [&] { project.removeClip ("renamed"); });
    EXPECT_EQ (parentOf ("renamed"), "t2");
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (parentOf ("renamed"), "t1");

    // A file that holds one id twice loads with the second renamed: the
    // index finds the first by the id, the second by its new one.
    ASSERT_TRUE (project.loadProjectTree (project.getTree().createCopy(), {}).wasOk());
    EXPECT_EQ (parentOf ("renamed"), "t1");
    // Track t2 holds t2a at index 0 and the clip that was t2b at index 1, since t1a was moved
    // there and then removed.
    const auto second = project.findTrack ("t2").getChild (1);
    const auto freshId = second.getProperty (ProjectIds::id).toString();
    EXPECT_NE (freshId, "renamed");
    EXPECT_TRUE (project.findClip (freshId) == second);
    // Before the load, removing "renamed" uncovered a second clip with that id. The load made the
    // ids unique, so now nothing is left to find.
    inTransaction (project, "Remove", [&] { project.removeClip ("renamed"); });
    EXPECT_FALSE (project.findClip ("renamed").isValid());
}

// The item owning a file (the first in library order that is not a saved
// clip) follows the library through adds, relinks, kind changes, removals,
// undo and loads.
TEST (ProjectState, FindsTheItemOwningAFileThroughEditsUndoAndLoads)
{
    ProjectState project;
    // Each item is added in its own transaction, and the four arguments are the fields that matter
    // here: id, file path, kind and playback copy. The differing copies show which item answered a
    // lookup.
    const auto add = [&] (const char* itemId, const char* path, const char* kind, const char* copy)
    {
        LibraryItemRecord record;
        record.itemId = itemId;
        record.filePath = path;
        record.playbackFilePath = copy;
        record.kind = kind;
        record.collapsed = false;
        inTransaction (project, "Add", [&] { project.upsertLibraryItem (record); });
    };
    const auto owner = [&] (const char* path) { return project.findLibraryItemIdForFile (path); };

    add ("saved", "/a.wav", "clip", "/copy-saved.wav");
    EXPECT_EQ (owner ("/a.wav"), "") << "a saved clip owns no file";
    add ("first", "/a.wav", "source", "/copy-first.wav");
    add ("second", "/a.wav", "stem", "/copy-second.wav");
    EXPECT_EQ (owner ("/a.wav"), "first");
    // The playback path comes from the owning item. "saved" comes earlier in the library with the
    // same file, but its copy must not be returned.
    EXPECT_EQ (project.getPlaybackFilePathForFile ("/a.wav"), "/copy-first.wav");

    // Relinking the owner hands /a.wav to the next item with that path and makes "first" the owner
    // of /b.wav. The undo must reverse both, leaving /b.wav with no owner, which is reported as an
    // empty id.
    inTransaction (project, "Relink", [&] { project.relinkLibraryItem ("first", "/b.wav"); });
    EXPECT_EQ (owner ("/a.wav"), "second");
    EXPECT_EQ (owner ("/b.wav"), "first");
    ASSERT_TRUE (project.undo());
    EXPECT_EQ (owner ("/a.wav"), "first");
    EXPECT_EQ (owner ("/b.wav"), "");

    project.getLibraryNode().getChildWithProperty (ProjectIds::id, "saved").setProperty (ProjectIds::kind, "source", nullptr);
    EXPECT_EQ (owner ("/a.wav"), "saved") << "a kind written on the node itself";

    // With its kind now "source", the item "saved" owns the file ahead of "first", so both have to
    // go before "second" takes over.
    inTransaction (project, "Remove", [&] { project.removeLibraryItem ("saved"); });
    inTransaction (project, "Remove", [&] { project.removeLibraryItem ("first"); });
    EXPECT_EQ (owner ("/a.wav"), "second");
    EXPECT_EQ (project.getPlaybackFilePathForFile ("/a.wav"), "/copy-second.wav");

    // Loads the tree of a new project, which has no item for this path. An owner or playback path
    // remembered from the previous library would show up in the two checks below.
    ASSERT_TRUE (project.loadProjectTree (ProjectState().getTree().createCopy(), {}).wasOk());
    EXPECT_EQ (owner ("/a.wav"), "");
    EXPECT_EQ (project.getPlaybackFilePathForFile ("/a.wav"), "");
}

} // namespace
} // namespace quorvalen
