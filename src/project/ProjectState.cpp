/*
 * Keeps the project document in one ValueTree and offers typed getters and setters for it. Writes
 * to the live tree come back through the listener callbacks, which refresh the marker, track and
 * clip indexes, the cached answers and the snapshot comparison, and then settle the dirty flag
 * against the saved snapshot. Edits pass the undo manager, while view state and similar values go
 * into tree and snapshot alike, so that they leave neither an undo step nor a dirty mark. Undo and
 * redo run through the same callbacks, with the dirty update held back until the whole step is
 * applied.
 */
#include "project/ProjectState.h"

#include "project/DocumentLimits.h"
#include "project/ProjectIds.h"
#include "project/ProjectNodeIndex.h"
#include "project/ProjectMarkerIndex.h"
#include "project/ProjectSnapshotComparison.h"
#include "project/ProjectTreeUtils.h"

#include <cmath>

namespace quorvalen
{
using namespace project_tree;

bool TimelineSelection::isValid() const noexcept
{
    // The finite checks matter for an infinite end, which the comparisons alone would accept. An
    // empty range, with start equal to end, is not valid either.
    return std::isfinite (startMs) && std::isfinite (endMs) && startMs >= 0.0 && startMs < endMs;
}

ProjectState::ProjectState() : tree (ProjectIds::PROJECT)
{
    tree.setProperty (ProjectIds::name, ProjectIds::untitledName, nullptr);
    tree.appendChild (juce::ValueTree (ProjectIds::LIBRARY), nullptr);
    tree.appendChild (juce::ValueTree (ProjectIds::MARKERS), nullptr);
    // Copied after the default name and the two containers are in place, so a fresh project equals
    // its snapshot and starts without a difference.
    savedSnapshot = tree.createCopy();
    markerIndex = std::make_unique<MarkerIndex> (tree);
    trackIndex = std::make_unique<NodeIndex> (tree, ProjectIds::TRACK, NodeIndex::Level::child);
    clipIndex = std::make_unique<NodeIndex> (tree, ProjectIds::CLIP, NodeIndex::Level::grandChild);
    snapshotComparison = std::make_unique<SnapshotComparison>();
    // Registered last: the callbacks dereference the indexes and the comparison, which are still
    // null while the lines above build the tree.
    tree.addListener (this);
}

ProjectState::~ProjectState()
{
    tree.removeListener (this);
}

void ProjectState::setOnDirtyChanged (std::function<void (bool, DirtyReason)> callback)
{
    onDirtyChanged = std::move (callback);
}

void ProjectState::setPluginKnownPredicate (std::function<bool (const juce::String&)> predicate)
{
    pluginKnownPredicate = std::move (predicate);
}

void ProjectState::setPluginStateSource (std::function<juce::String (const juce::String&, const juce::String&)> source)
{
    pluginStateSource = std::move (source);
}

//==============================================================================
ProjectState::DirtyReason ProjectState::currentReason() const noexcept
{
    // Read at the moment the callback fires, so the reported reason belongs to the change that
    // flipped the flag. Later changes that leave the flag as it is report nothing.
    return analysisScopeDepth > 0 ? DirtyReason::analysis : DirtyReason::edit;
}

void ProjectState::updateDirtyState()
{
    // The flag follows the content, not the fact that something was written: an edit that is
    // undone, or reversed by hand, makes the tree equal to the snapshot again and clears it.
    const bool nowDirty = snapshotComparison->differs (tree, savedSnapshot);
    if (nowDirty == dirty)
        return;

    // Stored before the callback runs, so anything the callback calls here already finds the new
    // value.
    dirty = nowDirty;
    if (onDirtyChanged)
        onDirtyChanged (dirty, currentReason());
}

void ProjectState::markClean()
{
    markCleanAgainst (tree.createCopy());
}

void ProjectState::markCleanAgainst (juce::ValueTree snapshot)
{
    savedSnapshot = std::move (snapshot);
    // No node is compared here; the comparison is simply told that nothing differs. The caller
    // must therefore pass a snapshot whose content equals the live tree at this moment.
    snapshotComparison->markEqual (tree);
    if (! dirty)
        return;

    dirty = false;
    if (onDirtyChanged)
        onDirtyChanged (false, currentReason());
}

// Sets the flag without touching the snapshot or the comparison, so the next updateDirtyState
// clears it again if the tree still equals the snapshot. To keep a project dirty until it is
// saved, use markUnsaved.
void ProjectState::markDirty()
{
    if (dirty)
        return;

    dirty = true;
    if (onDirtyChanged)
        onDirtyChanged (true, currentReason());
}

void ProjectState::markUnsaved()
{
    // Without a snapshot every comparison says dirty.
    savedSnapshot = {};
    markDirty();
}

// Writes the value into the live tree and the saved snapshot alike, so the next comparison finds
// no difference in it. A void value removes the property on both sides.
void ProjectState::setPropertyWithoutDirtying (const juce::Identifier& key, const juce::var& value)
{
    // Without the suspension the listener would compare between the two writes and report a
    // difference that the second one removes.
    DirtySuspension suspension (*this);
    setOrRemove (tree, key, ! value.isVoid(), value, nullptr);
    if (savedSnapshot.isValid())
        setOrRemove (savedSnapshot, key, ! value.isVoid(), value, nullptr);
}

// Applies mutate to the live item and again to its saved copy, so it must give the same result on
// both and should depend on nothing but the node it receives. False means the library or the item
// was not found, and then mutate has not run.
bool ProjectState::updateLibraryItemWithoutDirtying (const juce::String& itemId,
                                                     std::function<void (juce::ValueTree&)> mutate)
{
    const auto library = tree.getChildWithName (ProjectIds::LIBRARY);
    if (! library.isValid())
        return false;

    // First child with the id whatever its type: the snapshot lookup must
    // find the same node the live lookup found.
    auto liveItem = library.getChildWithProperty (ProjectIds::id, itemId);
    if (! liveItem.isValid())
        return false;

    DirtySuspension suspension (*this);
    mutate (liveItem);

    if (savedSnapshot.isValid())
    {
        auto savedItem = savedSnapshot.getChildWithName (ProjectIds::LIBRARY).getChildWithProperty (ProjectIds::id, itemId);
        // An item added since the snapshot has no saved copy. Only the live one is changed then,
        // and the item itself already counts as a difference.
        if (savedItem.isValid())
            mutate (savedItem);
    }
    return true;
}

//==============================================================================
void ProjectState::beginUndoTransaction (const juce::String& label) { undoManager.beginNewTransaction (label); }
// Starting a new transaction is what ends the current one; the next undoable write then opens a
// step without a name instead of joining the finished one.
void ProjectState::closeUndoTransaction() { undoManager.beginNewTransaction(); }
void ProjectState::clearUndoHistory() { undoManager.clearUndoHistory(); }
bool ProjectState::canUndo() const { return undoManager.canUndo(); }
bool ProjectState::canRedo() const { return undoManager.canRedo(); }
juce::String ProjectState::getUndoLabel() const { return canUndo() ? undoManager.getUndoDescription() : juce::String(); }
juce::String ProjectState::getRedoLabel() const { return canRedo() ? undoManager.getRedoDescription() : juce::String(); }

ProjectState::UndoStepMark ProjectState::markOpenUndoStep() const
{
    // Notes how many writes the open step already holds, and its name, which is what
    // revertOpenUndoStepTo needs to decide whether it can take the later writes back.
    return { undoManager.getNumActionsInCurrentTransaction(), undoManager.getCurrentTransactionName() };
}

bool ProjectState::revertOpenUndoStepTo (const UndoStepMark& mark)
{
    // The undo below takes back the whole open step and cannot stop at the mark. With 2 writes
    // before the mark and 3 after it, all 5 would go, so only a step that was empty at the mark is
    // reverted.
    if (mark.writesBefore > 0)
        return false;

    if (undoManager.getNumActionsInCurrentTransaction() > 0)
    {
        {
            DirtySuspension suspension (*this);
            // Not undo(): that would keep the writes as a redo step, which
            // would bring back whatever the caller is about to delete.
            undoManager.undoCurrentTransactionOnly();
        }
        // The listener left the dirty flag alone during the undo, so it is settled once here.
        updateDirtyState();
    }
    // A group that is still open keeps writing into a step of its own name.
    undoManager.beginNewTransaction (mark.stepName);
    return true;
}

bool ProjectState::undo() { return runUndoOrRedo (true); }
bool ProjectState::redo() { return runUndoOrRedo (false); }

// Applies one step and records what it touched: the ids of changed clips, or needsFullRebuild when
// the change cannot be pinned to single clips. Both are cleared first, so they describe this run
// alone, even if there was nothing to undo.
bool ProjectState::runUndoOrRedo (bool isUndo)
{
    changedClipIds.clear();
    needsFullRebuild = false;

    bool done = false;
    {
        DirtySuspension suspension (*this);
        changeCapture = ChangeCapture { &changedClipIds, &needsFullRebuild };
        // Ends the capture on every way out of the block, an exception included. If it stayed set,
        // later ordinary edits would be recorded as part of this step.
        struct ClearCapture
        {
            std::optional<ChangeCapture>& capture;
            ~ClearCapture() { capture.reset(); }
        } clearCapture { changeCapture };

        done = isUndo ? undoManager.undo() : undoManager.redo();
    }

    // Runs after the suspension has ended, so a step made of many writes is compared and reported
    // once, in its final state.
    updateDirtyState();
    return done;
}

void ProjectState::valueTreePropertyChanged (juce::ValueTree& node, const juce::Identifier& property)
{
    markerIndex->propertyChanged (node, property);
    // The cached answer is dropped, not adjusted: one track losing its solo says nothing about the
    // others.
    if (property == ProjectIds::soloed)
        anyTrackSoloed.reset();
    trackIndex->propertyChanged (node, property);
    clipIndex->propertyChanged (node, property);
    noteTransitionScope (node);
    if (property == ProjectIds::filePath || property == ProjectIds::kind)
        markLibraryFilesStale();
    snapshotComparison->noteChange (tree, node, false);

    // Once a full rebuild is asked for, single clip ids add nothing.
    if (changeCapture && ! *changeCapture->fullRebuild)
    {
        // A property of the clip node itself, such as its position, names just that clip. A
        // different library item or file, a clip without an id, or a change on any other kind of
        // node asks for the full rebuild instead.
        const auto clipId = node.hasType (ProjectIds::CLIP) ? readText (node, ProjectIds::id) : juce::String();
        if (! node.hasType (ProjectIds::CLIP) || clipId.isEmpty()
            || property == ProjectIds::libraryItemId || property == ProjectIds::filePath)
            *changeCapture->fullRebuild = true;
        else
            changeCapture->clipIds->addIfNotAlreadyThere (clipId);
    }

    // Under a suspension the change has been noted above but not judged; the next updateDirtyState
    // takes it into account.
    if (dirtySuspendDepth <= 0)
        updateDirtyState();
}

void ProjectState::valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child)
{
    markerIndex->childAdded (parent, child);
    // Tracks are direct children of the root, so a node added deeper down cannot change whether
    // one is soloed.
    if (parent == tree)
        anyTrackSoloed.reset();
    trackIndex->childAdded (parent, child);
    clipIndex->childAdded (parent, child);
    noteTransitionsAdded (parent, child);
    // A new child of the root may be a whole library with its items, so it counts as much as an
    // item added to the library.
    if (parent == tree || parent.hasType (ProjectIds::LIBRARY))
        markLibraryFilesStale();
    // Passes the parent, since it is the parent's list of children that changed. A clip added to a
    // track makes that track stale; a track added to the root makes every top-level node stale.
    snapshotComparison->noteChange (tree, parent, true);
    onTreeStructureChanged();
}

void ProjectState::valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int)
{
    keepLeavingPluginStates (parent, child);
    markerIndex->childRemoved (parent, child);
    if (parent == tree)
        anyTrackSoloed.reset();
    trackIndex->childRemoved (parent, child);
    clipIndex->childRemoved (parent, child);
    noteTransitionsRemoved (parent, child);
    if (parent == tree || parent.hasType (ProjectIds::LIBRARY))
        markLibraryFilesStale();
    snapshotComparison->noteChange (tree, parent, true);
    onTreeStructureChanged();
}

// Asks the state source for the current text of each plugin slot that leaves the tree and writes
// it into the detached node, so undoing the removal brings the slot back with that text. An empty
// answer keeps the text the slot already holds.
void ProjectState::keepLeavingPluginStates (const juce::ValueTree& parent, juce::ValueTree& child)
{
    if (! pluginStateSource)
        return;

    // The child is detached by now: writing to it reaches neither the
    // listeners, the dirty state nor the undo history, only the node the
    // history holds for the step that re-inserts it.
    const auto keep = [this] (const juce::String& trackId, juce::ValueTree& slot)
    {
        if (const auto text = pluginStateSource (trackId, readText (slot, ProjectIds::id)); text.isNotEmpty())
            slot.setProperty (ProjectIds::state, text, nullptr);
    };
    // A slot removed alone has no parent any more, so its track id comes from the parent argument.
    // A removed track takes its slots along without a callback for each, so they are visited here.
    if (child.hasType (ProjectIds::PLUGIN) && parent.hasType (ProjectIds::TRACK))
        keep (readText (parent, ProjectIds::id), child);
    else if (child.hasType (ProjectIds::TRACK))
        for (auto slot : child)
            if (slot.hasType (ProjectIds::PLUGIN))
                keep (readText (child, ProjectIds::id), slot);
}

void ProjectState::valueTreeChildOrderChanged (juce::ValueTree& parent, int, int)
{
    markerIndex->childOrderChanged (parent);
    // The solo cache may stay: moving a track does not change whether one is soloed.
    if (parent == tree || parent.hasType (ProjectIds::LIBRARY))
        markLibraryFilesStale();
    snapshotComparison->noteChange (tree, parent, true);
    onTreeStructureChanged();
}

// Called when the tree handle is pointed at another root, so nothing cached about the old content
// holds. Unlike the other callbacks it leaves the dirty flag as it was; code that replaces the
// tree settles it afterwards, for example through markCleanAgainst.
void ProjectState::valueTreeRedirected (juce::ValueTree&)
{
    markerIndex->markStale();
    anyTrackSoloed.reset();
    trackIndex->markStale();
    clipIndex->markStale();
    transitionCount.reset();
    noteTransitionScope (tree);
    markLibraryFilesStale();
    snapshotComparison->markAllStale();
}

void ProjectState::onTreeStructureChanged()
{
    // An added, removed or moved node is not a change to one clip's properties, so a captured undo
    // step then always asks for the full rebuild.
    if (changeCapture)
        *changeCapture->fullRebuild = true;

    if (dirtySuspendDepth <= 0)
        updateDirtyState();
}

//==============================================================================
int ProjectState::rewritePaths (const juce::String& fromFolder, const juce::String& toFolder)
{
    if (fromFolder.isEmpty() || toFolder.isEmpty())
        return 0;

    const juce::File from (fromFolder);
    const juce::File to (toFolder);
    return rewritePaths ([&] (const juce::String& value)
    {
        const juce::File file (value);
        // Keeps the place below the folder: with /old moved to /new, /old/drums/kick.wav becomes
        // /new/drums/kick.wav. A path outside the folder, or the folder itself, gives an empty
        // string, which the other overload takes as "leave it".
        return file.isAChildOf (from) ? to.getChildFile (file.getRelativePathFrom (from)).getFullPathName() : juce::String();
    });
}

int ProjectState::rewritePaths (const std::function<juce::String (const juce::String&)>& newPathFor)
{
    int changed = 0;
    // Keeps the walk from comparing the document after each path. Nothing settles the flag at the
    // end either: the changes are noted and count at the next updateDirtyState.
    DirtySuspension suspension (*this);
    forEachNode (tree, [&] (juce::ValueTree& node)
    {
        for (const auto& property : ProjectIds::pathProperties)
        {
            const auto value = readText (node, property);
            // Only absolute paths are offered to newPathFor; empty and relative ones stay as they
            // are.
            if (value.isEmpty() || ! juce::File::isAbsolutePath (value))
                continue;

            const auto moved = newPathFor (value);
            if (moved.isNotEmpty() && moved != value)
            {
                node.setProperty (property, moved, nullptr);
                // Counts properties, not nodes: a node with two moved paths counts twice.
                ++changed;
            }
        }
    });
    return changed;
}

//==============================================================================
juce::ValueTree ProjectState::findTrack (const juce::String& trackId) const
{
    return trackIndex->find (trackId);
}

juce::ValueTree ProjectState::findClip (const juce::String& clipId) const
{
    return clipIndex->find (clipId);
}

juce::ValueTree ProjectState::getLibraryNode() const
{
    return tree.getChildWithName (ProjectIds::LIBRARY);
}

juce::ValueTree ProjectState::findLibraryItem (const juce::String& itemId) const
{
    // Any LIBRARY child counts, as in the item look-ups of the library code.
    return getLibraryNode().getChildWithProperty (ProjectIds::id, itemId);
}

juce::ValueTree ProjectState::ensureLibrary()
{
    auto library = getLibraryNode();
    if (! library.isValid())
    {
        library = juce::ValueTree (ProjectIds::LIBRARY);
        // Added outside the undo history, so undoing the edit that needed the library removes the
        // edit and leaves the empty container in place.
        tree.appendChild (library, nullptr);
    }
    return library;
}

//==============================================================================
juce::String ProjectState::getName() const
{
    const auto stored = readText (tree, ProjectIds::name).trim();
    // The same fallback as in setName, needed here too because a loaded document can hold a
    // missing or blank name.
    return stored.isEmpty() ? ProjectIds::untitledName : stored;
}

void ProjectState::setName (const juce::String& newName)
{
    const auto trimmed = boundedDocumentText (newName.trim(), ProjectIds::name);
    // A new name counts as an unsaved change but makes no undo step.
    tree.setProperty (ProjectIds::name, trimmed.isEmpty() ? ProjectIds::untitledName : trimmed, nullptr);
}

double ProjectState::getBpm() const { return readDouble (tree, ProjectIds::bpm, defaultProjectBpm); }
// Stores the number as given. The range is the caller's business; handleProjectSetBpm checks it
// before calling.
void ProjectState::setBpm (double bpm) { tree.setProperty (ProjectIds::bpm, bpm, &undoManager); }

bool ProjectState::isBpmSeeded() const { return readFlag (tree, ProjectIds::bpmSeeded); }
void ProjectState::setBpmSeeded (bool seeded) { setPropertyWithoutDirtying (ProjectIds::bpmSeeded, seeded); }

double ProjectState::getProjectLengthMs() const { return readDouble (tree, ProjectIds::projectLengthMs, 0.0); }

void ProjectState::setProjectLengthMs (double lengthMs)
{
    tree.setProperty (ProjectIds::projectLengthMs, lengthMs, &undoManager);

    auto selection = getTimelineSelection();
    // Only an end beyond the new length needs work. With a selection from 2000 to 6000, a length
    // of 4000 trims it to 2000-4000, a length of 2000 or less removes it, and 6000 leaves it
    // alone.
    if (! selection || ! (lengthMs < selection->endMs))
        return;

    if (lengthMs <= selection->startMs)
    {
        setTimelineSelection (std::nullopt);
        return;
    }
    selection->endMs = lengthMs;
    // The length above is undoable but the selection is view state: undoing the new length does
    // not bring the trimmed part back.
    setTimelineSelection (selection);
}

double ProjectState::getPlayheadMs() const { return readDouble (tree, ProjectIds::playheadMs, 0.0); }
void ProjectState::setPlayheadMs (double playheadMs) { setPropertyWithoutDirtying (ProjectIds::playheadMs, playheadMs); }

float ProjectState::getMasterVolume() const
{
    return static_cast<float> (readDouble (tree, ProjectIds::masterVolume, 1.0));
}

void ProjectState::setMasterVolume (float volume)
{
    // NaN and infinities are ignored, so the stored volume stays as it was.
    if (! std::isfinite (volume))
        return;
    const auto clamped = juce::jlimit (0.0f, 1.0f, volume);
    // Full volume is what a missing property reads as, so it is stored by removing the property.
    // Going back to 1 then equals a snapshot that never held a volume.
    setOrRemove (tree, ProjectIds::masterVolume, ! floatsMatch (clamped, 1.0f), static_cast<double> (clamped), &undoManager);
}

bool ProjectState::isSafetyLimiterEnabled() const
{
    return static_cast<bool> (tree.getProperty (ProjectIds::safetyLimiterEnabled, true));
}

void ProjectState::setSafetyLimiterEnabled (bool enabled)
{
    if (enabled == isSafetyLimiterEnabled())
        return;
    // Only "off" is ever written: a missing property reads as on, so switching the limiter on
    // again removes it.
    setOrRemove (tree, ProjectIds::safetyLimiterEnabled, ! enabled, false, &undoManager);
}

float ProjectState::getMixGlueAmount() const
{
    // Clamped on reading as well, since a loaded document may hold a number that setMixGlueAmount
    // never stored.
    return clampUnit (static_cast<float> (readDouble (tree, ProjectIds::mixGlueAmount, 0.0)), 0.0f);
}

bool ProjectState::setMixGlueAmount (float amount)
{
    const auto next = clampUnit (amount, 0.0f);
    // Compares the clamped value, so asking for 1.5 when 1 is stored is no change. On false,
    // handleProjectSetMixGlue neither touches the engine nor replies.
    if (floatsMatch (next, getMixGlueAmount()))
        return false;
    setOrRemove (tree, ProjectIds::mixGlueAmount, ! floatsMatch (next, 0.0f), static_cast<double> (next), &undoManager);
    return true;
}

int ProjectState::getTargetSampleRate() const { return readInt (tree, ProjectIds::targetSampleRate, 0); }

void ProjectState::setTargetSampleRate (int sampleRateHz)
{
    // Zero or less removes the property, which then reads back as 0. Which rates are supported is
    // checked by the request handler, not here.
    setOrRemove (tree, ProjectIds::targetSampleRate, sampleRateHz > 0, sampleRateHz, &undoManager);
}

juce::String ProjectState::getAudioOutputTypeName() const { return readText (tree, ProjectIds::audioOutputTypeName); }
juce::String ProjectState::getAudioOutputDeviceName() const { return readText (tree, ProjectIds::audioOutputDeviceName); }

void ProjectState::setAudioOutput (const juce::String& typeName, const juce::String& deviceName)
{
    // The two names are stored independently: an empty one removes its own property and leaves the
    // other to its own value.
    setOrRemove (tree, ProjectIds::audioOutputTypeName, typeName.isNotEmpty(),
                 boundedDocumentText (typeName, ProjectIds::audioOutputTypeName), &undoManager);
    setOrRemove (tree, ProjectIds::audioOutputDeviceName, deviceName.isNotEmpty(),
                 boundedDocumentText (deviceName, ProjectIds::audioOutputDeviceName), &undoManager);
}

juce::String ProjectState::getExportSettingsJson() const { return readText (tree, ProjectIds::exportSettingsJson); }

void ProjectState::setExportSettingsJson (const juce::String& json)
{
    // Written straight to the tree without the undo manager: a changed text marks the project as
    // unsaved, yet there is no step to undo.
    setOrRemove (tree, ProjectIds::exportSettingsJson, json.isNotEmpty(), json, nullptr);
}

int ProjectState::getBarCounterStart() const { return readInt (tree, ProjectIds::barCounterStart, 1); }
// Bar 1 is what a missing property reads as, so storing 1 removes it. The handlers limit the range
// before they call this and setMixdownStartBar.
void ProjectState::setBarCounterStart (int bar) { setOrRemove (tree, ProjectIds::barCounterStart, bar != 1, bar, &undoManager); }
int ProjectState::getMixdownStartBar() const { return readInt (tree, ProjectIds::mixdownStartBar, 1); }
void ProjectState::setMixdownStartBar (int bar) { setOrRemove (tree, ProjectIds::mixdownStartBar, bar != 1, bar, &undoManager); }

bool ProjectState::isMetronomeEnabled() const { return readFlag (tree, ProjectIds::metronomeEnabled); }
void ProjectState::setMetronomeEnabled (bool enabled)
{
    // A plain false is not void and would be stored; the empty var makes "off" remove the
    // property.
    setPropertyWithoutDirtying (ProjectIds::metronomeEnabled, enabled ? juce::var (true) : juce::var());
}

bool ProjectState::isClipEditorMetronomeEnabled() const { return readFlag (tree, ProjectIds::clipEditorMetronomeEnabled); }
void ProjectState::setClipEditorMetronomeEnabled (bool enabled)
{
    setPropertyWithoutDirtying (ProjectIds::clipEditorMetronomeEnabled, enabled ? juce::var (true) : juce::var());
}

double ProjectState::getViewPxPerSecond() const { return readDouble (tree, ProjectIds::viewPxPerSecond, defaultViewPxPerSecond); }
void ProjectState::setViewPxPerSecond (double pxPerSecond)
{
    // Not finite (inf would be saved as null): the zoom of a project that stores none.
    const auto value = std::isfinite (pxPerSecond) ? juce::jlimit (minViewPxPerSecond, maxViewPxPerSecond, pxPerSecond)
                                                   : defaultViewPxPerSecond;
    setPropertyWithoutDirtying (ProjectIds::viewPxPerSecond, value);
}

double ProjectState::getViewScrollX() const { return readDouble (tree, ProjectIds::viewScrollX, 0.0); }
void ProjectState::setViewScrollX (double scrollX)
{
    // Only a value that is not finite is replaced here. Keeping the offset from going below 0 is
    // left to the caller, as handleProjectSetView does.
    setPropertyWithoutDirtying (ProjectIds::viewScrollX, std::isfinite (scrollX) ? scrollX : 0.0);
}
juce::String ProjectState::getViewSelectedTrack() const { return readText (tree, ProjectIds::viewSelectedTrack); }
void ProjectState::setViewSelectedTrack (const juce::String& trackId)
{
    setPropertyWithoutDirtying (ProjectIds::viewSelectedTrack, boundedDocumentText (trackId, ProjectIds::viewSelectedTrack));
}
juce::String ProjectState::getViewSnapGrid() const { return readText (tree, ProjectIds::viewSnapGrid); }
void ProjectState::setViewSnapGrid (const juce::String& grid)
{
    setPropertyWithoutDirtying (ProjectIds::viewSnapGrid, boundedDocumentText (grid, ProjectIds::viewSnapGrid));
}
juce::String ProjectState::getViewFxTab() const { return readText (tree, ProjectIds::viewFxTab); }
void ProjectState::setViewFxTab (const juce::String& tab)
{
    setPropertyWithoutDirtying (ProjectIds::viewFxTab, boundedDocumentText (tab, ProjectIds::viewFxTab));
}
bool ProjectState::isViewFxPanelOpen() const { return readFlag (tree, ProjectIds::viewFxPanelOpen); }
void ProjectState::setViewFxPanelOpen (bool open) { setPropertyWithoutDirtying (ProjectIds::viewFxPanelOpen, open); }

std::optional<TimelineSelection> ProjectState::getTimelineSelection() const
{
    const auto& start = tree.getProperty (ProjectIds::viewTimelineSelectionStartMs);
    const auto& end = tree.getProperty (ProjectIds::viewTimelineSelectionEndMs);
    // A missing property converts to 0, so without this check an end of 4000 with no start would
    // read as a selection from 0 to 4000.
    if (! isNumber (start) || ! isNumber (end))
        return std::nullopt;

    TimelineSelection selection { static_cast<double> (start), static_cast<double> (end),
                                  readFlag (tree, ProjectIds::viewTimelineSelectionLoop) };
    if (! selection.isValid())
        return std::nullopt;
    return selection;
}

// Stores all three parts of a valid selection; an invalid one is treated like none and clears what
// was stored. The engine's loop is not told, so callers push the loop region themselves.
void ProjectState::setTimelineSelection (std::optional<TimelineSelection> selection)
{
    if (selection && selection->isValid())
    {
        setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionStartMs, selection->startMs);
        setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionEndMs, selection->endMs);
        setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionLoop, selection->loop);
        return;
    }
    // The empty vars remove both ends, after which getTimelineSelection reports no selection. The
    // loop flag is reset too, so nothing of the old selection lingers.
    setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionStartMs, {});
    setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionEndMs, {});
    setPropertyWithoutDirtying (ProjectIds::viewTimelineSelectionLoop, false);
}

//==============================================================================
float ProjectState::getReverbSize() const { return static_cast<float> (readDouble (tree, ProjectIds::reverbSize, 0.0)); }
float ProjectState::getReverbDecay() const { return static_cast<float> (readDouble (tree, ProjectIds::reverbDecay, 0.0)); }
float ProjectState::getReverbTone() const { return static_cast<float> (readDouble (tree, ProjectIds::reverbTone, 0.0)); }
float ProjectState::getReverbMix() const { return static_cast<float> (readDouble (tree, ProjectIds::reverbMix, 0.0)); }
float ProjectState::getDelayFeedback() const { return static_cast<float> (readDouble (tree, ProjectIds::delayFeedback, 0.0)); }
float ProjectState::getDelayTone() const { return static_cast<float> (readDouble (tree, ProjectIds::delayTone, 0.0)); }
float ProjectState::getDelayMix() const { return static_cast<float> (readDouble (tree, ProjectIds::delayMix, 0.0)); }

juce::String ProjectState::getDelayNoteValue() const
{
    // A project that stores no note value plays eighths; setDelayParameters relies on this when it
    // removes the property for "1/8".
    return tree.getProperty (ProjectIds::delayNoteValue, "1/8").toString();
}

bool ProjectState::setReverbParameters (float size, float decay, float tone, float mix)
{
    bool changed = false;
    // Each call must run even after an earlier one reported a change. The |= always evaluates its
    // right side, where a chain of || would stop storing at the first change.
    changed |= setTrackAmountProperty (tree, ProjectIds::reverbSize, clampUnit (size, 0.0f), mixTolerance, &undoManager);
    changed |= setTrackAmountProperty (tree, ProjectIds::reverbDecay, clampUnit (decay, 0.0f), mixTolerance, &undoManager);
    changed |= setTrackAmountProperty (tree, ProjectIds::reverbTone, clampUnit (tone, 0.0f), mixTolerance, &undoManager);
    changed |= setTrackAmountProperty (tree, ProjectIds::reverbMix, clampUnit (mix, 0.0f), mixTolerance, &undoManager);
    return changed;
}

bool ProjectState::setDelayParameters (const juce::String& noteValue, float feedback, float tone, float mix)
{
    // Checked before anything is written, so an unknown note value also leaves feedback, tone and
    // mix untouched.
    if (noteValue != "1/4" && noteValue != "1/8" && noteValue != "1/8T" && noteValue != "1/16")
        return false;

    bool changed = false;
    if (noteValue == "1/8")
    {
        // The default is kept as a missing property, so asking for "1/8" when none is stored is
        // not a change.
        if (tree.hasProperty (ProjectIds::delayNoteValue))
        {
            tree.removeProperty (ProjectIds::delayNoteValue, &undoManager);
            changed = true;
        }
    }
    else if (! tree.hasProperty (ProjectIds::delayNoteValue) || readText (tree, ProjectIds::delayNoteValue) != noteValue)
    {
        tree.setProperty (ProjectIds::delayNoteValue, noteValue, &undoManager);
        changed = true;
    }

    changed |= setTrackAmountProperty (tree, ProjectIds::delayFeedback, clampUnit (feedback, 0.0f), mixTolerance, &undoManager);
    changed |= setTrackAmountProperty (tree, ProjectIds::delayTone, clampUnit (tone, 0.0f), mixTolerance, &undoManager);
    changed |= setTrackAmountProperty (tree, ProjectIds::delayMix, clampUnit (mix, 0.0f), mixTolerance, &undoManager);
    return changed;
}

//==============================================================================
juce::ValueTree ProjectState::findPluginSlot (const juce::String& trackId, const juce::String& slotId) const
{
    // An empty id names no slot: addPluginSlot refuses it and getPluginSlots skips a node without
    // one.
    if (slotId.isEmpty())
        return {};
    return findChildWithId (findTrack (trackId), ProjectIds::PLUGIN, slotId);
}

bool ProjectState::addPluginSlot (const juce::String& trackId, const PluginSlotSpec& slot)
{
    auto track = findTrack (trackId);
    // Slot ids need to be unique only within their track, which is why the slot look-ups take the
    // track id as well.
    if (! track.isValid() || slot.slotId.isEmpty() || slot.identifier.isEmpty()
        || findChildWithId (track, ProjectIds::PLUGIN, slot.slotId).isValid())
        return false;

    juce::ValueTree node (ProjectIds::PLUGIN);
    node.setProperty (ProjectIds::id, slot.slotId, &undoManager);
    node.setProperty (ProjectIds::identifier, slot.identifier, &undoManager);
    node.setProperty (ProjectIds::format, slot.format, &undoManager);
    node.setProperty (ProjectIds::name, slot.name, &undoManager);
    node.setProperty (ProjectIds::manufacturer, slot.manufacturer, &undoManager);
    node.setProperty (ProjectIds::bypassed, slot.bypassed, &undoManager);
    if (slot.state.isNotEmpty())
        node.setProperty (ProjectIds::state, slot.state, &undoManager);
    // Appended once it is complete, so the listeners see a single added node that already has its
    // id and settings.
    track.appendChild (node, &undoManager);
    return true;
}

std::vector<PluginSlotSpec> ProjectState::getPluginSlots (const juce::String& trackId) const
{
    return getPluginSlots (findTrack (trackId));
}

// Returns the slots in the order of the track's children, which is the order movePluginSlot
// changes. Nodes that are not plugins are passed over.
std::vector<PluginSlotSpec> ProjectState::getPluginSlots (const juce::ValueTree& track)
{
    std::vector<PluginSlotSpec> slots;
    for (const auto& child : track)
    {
        if (! child.hasType (ProjectIds::PLUGIN))
            continue;

        PluginSlotSpec slot;
        slot.slotId = readText (child, ProjectIds::id);
        slot.identifier = readText (child, ProjectIds::identifier);
        // A slot that lacks either field is left out of the result but stays in the document.
        if (slot.slotId.isEmpty() || slot.identifier.isEmpty())
            continue;
        slot.format = child.getProperty (ProjectIds::format, "VST3").toString();
        slot.name = readText (child, ProjectIds::name);
        slot.manufacturer = readText (child, ProjectIds::manufacturer);
        slot.bypassed = readFlag (child, ProjectIds::bypassed);
        slot.state = readText (child, ProjectIds::state);
        slots.push_back (std::move (slot));
    }
    return slots;
}

bool ProjectState::movePluginSlot (const juce::String& trackId, const juce::String& slotId, int newIndex)
{
    auto track = findTrack (trackId);
    const auto slot = findPluginSlot (trackId, slotId);
    if (! track.isValid() || ! slot.isValid())
        return false;

    // newIndex counts plugins only, while moveChild counts all children. In a track holding clip,
    // plugin, clip, plugin the list is 1 and 3, so moving the first plugin to index 1 means moving
    // child 1 to position 3.
    juce::Array<int> pluginChildIndices;
    for (int i = 0; i < track.getNumChildren(); ++i)
        if (track.getChild (i).hasType (ProjectIds::PLUGIN))
            pluginChildIndices.add (i);

    // The slot was found, so the list has at least one entry and the upper limit is never
    // negative. An index beyond either end picks the first or last plugin.
    const auto target = pluginChildIndices[juce::jlimit (0, pluginChildIndices.size() - 1, newIndex)];
    const auto current = track.indexOf (slot);
    if (target != current)
        track.moveChild (current, target, &undoManager);
    // Also true when the slot was already in place; then nothing is written.
    return true;
}

bool ProjectState::removePluginSlot (const juce::String& trackId, const juce::String& slotId)
{
    auto track = findTrack (trackId);
    const auto slot = findPluginSlot (trackId, slotId);
    if (! slot.isValid())
        return false;
    // The removal reaches keepLeavingPluginStates through the listener, so an undo restores the
    // slot with the state text saved at that point.
    track.removeChild (slot, &undoManager);
    return true;
}

bool ProjectState::setPluginSlotBypassed (const juce::String& trackId, const juce::String& slotId, bool bypassed)
{
    auto slot = findPluginSlot (trackId, slotId);
    if (! slot.isValid())
        return false;
    slot.setProperty (ProjectIds::bypassed, bypassed, &undoManager);
    return true;
}

bool ProjectState::setPluginSlotState (const juce::String& trackId, const juce::String& slotId, const juce::String& base64State)
{
    auto slot = findPluginSlot (trackId, slotId);
    if (! slot.isValid())
        return false;
    // Stored as given and outside the undo history: a new state can make the project dirty, but
    // undo does not step back through plugin states.
    slot.setProperty (ProjectIds::state, base64State, nullptr);
    return true;
}

} // namespace quorvalen
