#pragma once

#include "engine/TrackEffectSettings.h"
#include "project/ProjectRecords.h"

#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorvalen
{
class JsonStream;
struct ScratchPattern;

//==============================================================================
// Rules of the document that callers and tests may need to see.

/** The tempo of a project that stores none, in beats per minute. */
constexpr double defaultProjectBpm = 100.0;

/** Two markers closer than this are one position: an add there is ignored and
    a move there refused. Exactly this far apart, both stay. */
constexpr double minMarkerSpacingMs = 0.5;
/** A marker move shorter than this keeps the stored position (no undo step). */
constexpr double minMarkerMoveMs = 0.01;

/** Track heights are clamped into this range. */
constexpr double minTrackHeightPx = 80.0;
constexpr double maxTrackHeightPx = 400.0;
/** Track gains are linear and bounded like a clip's gain (+12 dB at most). */
constexpr double maxTrackGain = 4.0;

/** Automation lane heights are clamped into this range (and rounded). */
constexpr double minAutomationLaneHeightPx = 80.0;
constexpr double maxAutomationLaneHeightPx = 220.0;

/** Beat-repeat region lengths are clamped into this range; stored regions
    outside it are ignored. */
constexpr double minBeatRepeatLengthBeats = 0.25;
constexpr double maxBeatRepeatLengthBeats = 16.0;

/** Warp tempo ratios (clip and library item) are clamped into this range: the
    engine's stretcher clamps its time ratio the same way, so a clip's
    timeline length is what plays. */
constexpr double minTempoRatio = 0.25;
constexpr double maxTempoRatio = 4.0;
/** Pitch shifts are clamped to plus or minus these. */
constexpr double maxPitchShiftSemitones = 24.0;
constexpr double maxPitchShiftCents = 100.0;
/** Clip envelope gains are clamped into [0, this]. */
constexpr double maxClipEnvelopeGain = 4.0;

/** Timeline zoom range and the zoom of a project that stores none. */
constexpr double minViewPxPerSecond = 10.0;
constexpr double maxViewPxPerSecond = 800.0;
constexpr double defaultViewPxPerSecond = 100.0;

/** Undo history size: steps are dropped, oldest first, once their actions add
    up to more than this many JUCE size units (a tree change counts the bytes
    of its action object) ... */
constexpr int undoHistoryMaxUnits = 30000;
/** ... but never below this many steps, however large they are. */
constexpr int undoHistoryMinSteps = 30;

/** What a request changed that transitions depend on, as recorded by a
    ProjectState::TransitionWatch around it. */
struct TransitionChanges
{
    /** ProjectState::countTransitions when the watch opened. */
    int countBefore = 0;
    /** Something every clip's timing may follow changed (the project's tempo,
        a library item): any transition may have stopped validating. */
    bool wholeProject = false;
    /** Otherwise, the tracks in the document whose clips or transitions
        changed, in no particular order. A removed track is not among them:
        its transitions went with it. */
    std::vector<juce::ValueTree> tracks;
};

/** The project document: the live tree, the snapshot it was last saved or
    loaded as, the undo history and the dirty state. Every mutation of the
    project goes through this class.

    Writes come in three kinds, and each setter names its kind:
    - undoable: through the undo manager, inside the transaction the
      dispatcher opened (beginUndoTransaction);
    - live only: on the live tree without undo; the listener still recomputes dirty;
    - without dirtying: on the live tree and the saved snapshot alike, dirty
      tracking suspended (view state, playhead, analysis results).
    The dirty flag is always the deep comparison of the live tree with the snapshot.

    Thread: message, all of it. Jobs on other threads get copied values. */
class ProjectState : private juce::ValueTree::Listener
{
public:
    enum class DirtyReason { edit = 0, analysis = 1 };

    /** A new "Untitled" project, clean, with an empty history. */
    ProjectState();
    ~ProjectState() override;

    void setOnDirtyChanged (std::function<void (bool dirty, DirtyReason reason)> callback);
    void setPluginKnownPredicate (std::function<bool (const juce::String& identifier)> predicate);
    /** Where a plugin slot's current settings come from (the state text of
        its live plugin; empty when it has none). Whenever a slot leaves the
        tree, alone or with its track, by a request, an undo or a redo, the
        detached slot is given that text, so the step that brings it back
        brings the plugin back as it sounded when it left, not as it was last
        saved. Called while the engine still holds the slot. */
    void setPluginStateSource (std::function<juce::String (const juce::String& trackId, const juce::String& slotId)> source);

    //==============================================================================
    // Which document this is.

    /** Changes whenever another document takes this one's place (a new
        project, a load, a recovery); never for an edit, an undo or a save,
        a save as included. A job notes it when it starts: its result belongs
        to that document, and reaches this one only while the number holds. */
    juce::uint64 getDocumentNumber() const noexcept { return documentNumber; }

    //==============================================================================
    // Dirty state.

    /** Compares the live tree with the saved snapshot; calls the dirty callback
        when the flag changes. */
    void updateDirtyState();
    /** Takes the live tree as the saved state. */
    void markClean();
    /** The same with `snapshot`, a copy the caller already made of the live tree. */
    void markCleanAgainst (juce::ValueTree snapshot);
    /** Sets the flag without touching the snapshot; the next comparison may clear it. */
    void markDirty();
    /** The document differs from its file whatever the comparison says (its
        content came from an autosave): dirty, and no edit or undo clears it
        before the next markClean or load. */
    void markUnsaved();
    bool isDirty() const noexcept { return dirty; }

    /** While one exists, tree changes do not recompute the dirty flag. */
    class DirtySuspension
    {
    public:
        explicit DirtySuspension (ProjectState& owner) : project (owner) { ++project.dirtySuspendDepth; }
        ~DirtySuspension() { --project.dirtySuspendDepth; }
    private:
        ProjectState& project;
        JUCE_DECLARE_NON_COPYABLE (DirtySuspension)
    };

    /** While one exists, dirty changes report the reason analysis. */
    class AnalysisScope
    {
    public:
        explicit AnalysisScope (ProjectState& owner) : project (owner) { ++project.analysisScopeDepth; }
        ~AnalysisScope() { --project.analysisScopeDepth; }
    private:
        ProjectState& project;
        JUCE_DECLARE_NON_COPYABLE (AnalysisScope)
    };

    /** Sets (or, for a void value, removes) a PROJECT property on the live
        tree and the snapshot, without undo and without dirtying. */
    void setPropertyWithoutDirtying (const juce::Identifier& key, const juce::var& value);

    /** Applies `mutate` to the first LIBRARY child with that id in the live tree
        and in the snapshot, without undo and without dirtying. False when missing. */
    bool updateLibraryItemWithoutDirtying (const juce::String& itemId, std::function<void (juce::ValueTree&)> mutate);

    //==============================================================================
    // Undo history. Only the edit history (the dispatcher's hooks) opens and
    // closes transactions; handlers write through the undoable setters.

    /** Starts a new undo step named `label`; undoable writes from here on land in it. */
    void beginUndoTransaction (const juce::String& label);
    /** Ends the open step: the next undoable write starts a new, unnamed one. */
    void closeUndoTransaction();
    void clearUndoHistory();
    bool canUndo() const;
    bool canRedo() const;
    /** Name of the step undo would revert; empty when there is none. */
    juce::String getUndoLabel() const;
    /** Name of the step redo would apply; empty when there is none. */
    juce::String getRedoLabel() const;

    /** Where the open undo step stood before a request began writing: how
        many writes it held, and its name. */
    struct UndoStepMark
    {
        int writesBefore = 0;
        juce::String stepName;
    };
    UndoStepMark markOpenUndoStep() const;
    /** Takes back every undoable write made since `mark`, when the open step
        held none at the mark (so all it holds are those writes): the step is
        reverted and dropped, leaving no redo entry (a redo step it had
        displaced comes back), and stays open, empty, under its name. False,
        with nothing changed, when the step held writes at the mark (the
        earlier edits of an explicit group): they are not the caller's to
        revert, so it takes its own back with undoable writes. */
    bool revertOpenUndoStepTo (const UndoStepMark& mark);

    /** Reverts or reapplies one step; false when there was none. Afterwards
        getClipIdsChangedByLastUndo and lastUndoNeedsFullRebuild tell the engine
        sync what changed. */
    bool undo();
    bool redo();
    /** Clips whose properties alone the last undo or redo changed. */
    const juce::StringArray& getClipIdsChangedByLastUndo() const noexcept { return changedClipIds; }
    /** Whether the last undo or redo changed something only a full engine rebuild applies. */
    bool lastUndoNeedsFullRebuild() const noexcept { return needsFullRebuild; }

    /** The live tree, read-only, for the file codec and for tests that inspect
        the stored shape. Writing through a copy of this handle would bypass
        the write kinds above: every write goes through a setter. */
    const juce::ValueTree& getTree() const noexcept { return tree; }

    //==============================================================================
    // Loading.

    /** Makes `loaded` (a PROJECT tree) the document: migrations, normalisation,
        kind repair against `projectFolder` (empty for a new project), a cleared
        history and a clean state. Refuses anything else and then changes nothing. */
    juce::Result loadProjectTree (const juce::ValueTree& loaded, const juce::String& projectFolder);
    /** The same for a tree made for this load alone (a file just read): its
        children are moved into the document rather than copied, which leaves
        `loaded` without them; `savedCopy` says who copies the result as the
        saved state. */
    juce::Result loadProjectTree (juce::ValueTree&& loaded, const juce::String& projectFolder,
                                  SavedCopy savedCopy = SavedCopy::takenByLoad);
    /** Makes the document another ProjectState loaded (loadProjectTree,
        typically on a worker, on an object the worker alone used) this one,
        as loading it here would have left it: its saved copy, a cleared
        history, a clean state. `loaded` is left empty. Thread: message. */
    void adoptLoadedDocument (ProjectState& loaded);

    /** A document of its own holding a deep copy of this one's tree as it
        stands (no history, clean against nothing): what a render reads over
        many passes of the message loop while this document takes edits, so
        every part of the render reads one state of it. Cheap next to a
        load: nothing is migrated, repaired or checked on disk. */
    std::unique_ptr<ProjectState> makeReadingCopy() const;
    /** makeReadingCopy for a render that hears only a window of some tracks,
        what it costs following what sounds there: every track stays with
        its properties (their mute and solo decide which are heard), but only
        the listed ones keep their children, and of their clips only those
        that sound within [fromMs, toMs) on the timeline (a clip without a
        length has no end). On a track with transitions the window widens to
        the clips that sound in it: a fade that sounds there lies within the
        two clips it joins, and whether it holds depends on every clip that
        overlaps it. The library keeps only the items those clips play and
        the items they derive from. */
    std::unique_ptr<ProjectState> makeReadingCopyOfWindow (const juce::StringArray& trackIds, double fromMs,
                                                           double toMs) const;
    /** On a reading copy, for a render of some tracks as they sound without
        the mix around them: the tracks not listed go; those kept lose their
        built-in effects, pan, sends, automation, beat repeats and plugin
        slots, and keep their clips, gain, mute and solo; the mix glue goes.
        Without undo. */
    void keepTracksDry (const juce::StringArray& trackIds);

    static void migrateClipFades (juce::ValueTree& root);
    static void migrateSampleModeToAudioType (juce::ValueTree& root);
    static void migrateLibraryItemKinds (juce::ValueTree& root);
    static void reconcileTempoFields (juce::ValueTree& root);

    /** Moves paths inside `fromFolder` to the same place under `toFolder`, on the
        live tree only, without undo; returns how many values changed. */
    int rewritePaths (const juce::String& fromFolder, const juce::String& toFolder);
    /** Replaces every non-empty absolute path value (the keys of
        ProjectIds::pathProperties) for which `newPathFor` gives another
        non-empty path, on the live tree only, without undo; returns how many
        values changed. */
    int rewritePaths (const std::function<juce::String (const juce::String&)>& newPathFor);

    //==============================================================================
    // Look-up.
    juce::ValueTree findTrack (const juce::String& trackId) const;
    juce::ValueTree findClip (const juce::String& clipId) const;
    juce::ValueTree findLibraryItem (const juce::String& itemId) const;
    juce::ValueTree getLibraryNode() const;

    //==============================================================================
    // One track read from its node, as the getters by id read it: for a walk
    // over every TRACK child of getTree() (a rebuild, a solo), which then looks
    // none up. A look-up by id in a table of a hundred thousand tracks is a
    // few cache misses, and a walk that looks up each track several times
    // costs more per track the bigger the project. An invalid node reads as
    // an unknown track.
    float getEffectiveTrackGain (const juce::ValueTree& track) const;
    static TrackEffectSettings getTrackEffectSettings (const juce::ValueTree& track);
    static juce::Array<juce::var> getTrackAutomation (const juce::ValueTree& track);
    static std::vector<BeatRepeatRegion> getBeatRepeats (const juce::ValueTree& track);
    static std::vector<PluginSlotSpec> getPluginSlots (const juce::ValueTree& track);
    static juce::StringArray getTrackClipIds (const juce::ValueTree& track);

    //==============================================================================
    // Project settings.
    juce::String getName() const;
    void setName (const juce::String& newName);  // live only
    double getBpm() const;
    void setBpm (double bpm);  // undoable
    bool isBpmSeeded() const;
    void setBpmSeeded (bool seeded);  // without dirtying
    /** Whether a library item's first usable tempo may set the project tempo
        (once per project). On for every new process; not saved. */
    bool isSeedFromFirstClipEnabled() const noexcept { return seedFromFirstClip; }
    void setSeedFromFirstClip (bool enabled) noexcept { seedFromFirstClip = enabled; }
    double getProjectLengthMs() const;
    void setProjectLengthMs (double lengthMs);  // undoable
    double getPlayheadMs() const;
    void setPlayheadMs (double playheadMs);  // without dirtying
    float getMasterVolume() const;
    void setMasterVolume (float volume);  // undoable
    bool isSafetyLimiterEnabled() const;
    void setSafetyLimiterEnabled (bool enabled);  // undoable
    float getMixGlueAmount() const;
    bool setMixGlueAmount (float amount);  // undoable
    int getTargetSampleRate() const;
    void setTargetSampleRate (int sampleRateHz);  // undoable
    juce::String getAudioOutputTypeName() const;
    juce::String getAudioOutputDeviceName() const;
    void setAudioOutput (const juce::String& typeName, const juce::String& deviceName);  // undoable
    juce::String getExportSettingsJson() const;
    void setExportSettingsJson (const juce::String& json);  // live only
    int getBarCounterStart() const;
    void setBarCounterStart (int bar);  // undoable
    int getMixdownStartBar() const;
    void setMixdownStartBar (int bar);  // undoable
    bool isMetronomeEnabled() const;
    void setMetronomeEnabled (bool enabled);  // without dirtying
    bool isClipEditorMetronomeEnabled() const;
    void setClipEditorMetronomeEnabled (bool enabled);  // without dirtying

    // View state, all without dirtying.
    double getViewPxPerSecond() const;
    void setViewPxPerSecond (double pxPerSecond);
    double getViewScrollX() const;
    void setViewScrollX (double scrollX);
    juce::String getViewSelectedTrack() const;
    void setViewSelectedTrack (const juce::String& trackId);
    juce::String getViewSnapGrid() const;
    void setViewSnapGrid (const juce::String& grid);
    juce::String getViewFxTab() const;
    void setViewFxTab (const juce::String& tab);
    bool isViewFxPanelOpen() const;
    void setViewFxPanelOpen (bool open);
    std::optional<TimelineSelection> getTimelineSelection() const;
    void setTimelineSelection (std::optional<TimelineSelection> selection);

    // Send effects (undoable).
    float getReverbSize() const;
    float getReverbDecay() const;
    float getReverbTone() const;
    float getReverbMix() const;
    bool setReverbParameters (float size, float decay, float tone, float mix);
    juce::String getDelayNoteValue() const;
    float getDelayFeedback() const;
    float getDelayTone() const;
    float getDelayMix() const;
    bool setDelayParameters (const juce::String& noteValue, float feedback, float tone, float mix);

    //==============================================================================
    // Tracks (undoable writes).
    bool addTrack (const juce::String& trackId, int colorIndex);
    bool hasTrack (const juce::String& trackId) const;
    juce::StringArray removeTrack (const juce::String& trackId);
    bool reorderTrack (const juce::String& trackId, int newIndex);
    int getTrackCount() const;
    juce::StringArray getTrackIds() const;
    juce::StringArray getTrackClipIds (const juce::String& trackId) const;
    /** Every clip id, tracks in order, each track's clips in order. */
    juce::StringArray getAllClipIds() const;
    /** True when any track holds a clip; stops at the first. */
    bool hasClips() const;

    bool isTrackMuted (const juce::String& trackId) const;
    bool isTrackSoloed (const juce::String& trackId) const;
    bool setTrackMuted (const juce::String& trackId, bool muted);
    bool setTrackSoloed (const juce::String& trackId, bool soloed);
    float getEffectiveTrackGain (const juce::String& trackId) const;
    bool setTrackGain (const juce::String& trackId, float gain);
    bool setTrackHeight (const juce::String& trackId, double heightPx);
    bool setTrackName (const juce::String& trackId, const juce::String& name);

    bool setTrackPan (const juce::String& trackId, float pan);
    bool setTrackSends (const juce::String& trackId, float reverbSend, float delaySend);
    bool setTrackTone (const juce::String& trackId, float bassDb, float midDb, float trebleDb, float filter);
    bool setTrackLeveler (const juce::String& trackId, float amount);
    bool setTrackPunch (const juce::String& trackId, float amount);
    bool setTrackSaturation (const juce::String& trackId, float drive, float mix);
    bool setTrackBitCrusher (const juce::String& trackId, float rate, int bits, float boost, float mix);

    static bool setTrackDbProperty (juce::ValueTree& node, const juce::Identifier& key, float value, juce::UndoManager* undo);
    static bool setTrackUnitProperty (juce::ValueTree& node, const juce::Identifier& key, float value, juce::UndoManager* undo);
    static bool setTrackAmountProperty (juce::ValueTree& node, const juce::Identifier& key, float value,
                                        float tolerance, juce::UndoManager* undo);

    // Mix getters: the default for an absent property or an unknown track.
    float getTrackGain (const juce::String& trackId) const;
    float getTrackPan (const juce::String& trackId) const;
    float getTrackSendReverb (const juce::String& trackId) const;
    float getTrackSendDelay (const juce::String& trackId) const;
    float getTrackToneBassDb (const juce::String& trackId) const;
    float getTrackToneMidDb (const juce::String& trackId) const;
    float getTrackToneTrebleDb (const juce::String& trackId) const;
    float getTrackToneFilter (const juce::String& trackId) const;
    float getTrackLevelerAmount (const juce::String& trackId) const;
    float getTrackPunchAmount (const juce::String& trackId) const;
    float getTrackSaturationDrive (const juce::String& trackId) const;
    float getTrackSaturationMix (const juce::String& trackId) const;
    float getTrackBitCrusherRate (const juce::String& trackId) const;
    int getTrackBitCrusherBits (const juce::String& trackId) const;
    float getTrackBitCrusherBoost (const juce::String& trackId) const;
    float getTrackBitCrusherMix (const juce::String& trackId) const;
    /** What the engine needs of the track's built-in effects; a property not
        stored (or an unknown track) reads as the effect's default. */
    TrackEffectSettings getTrackEffectSettings (const juce::String& trackId) const;

    // Automation lanes (undoable writes).
    juce::Array<juce::var> getTrackAutomation (const juce::String& trackId) const;
    juce::Array<juce::var> getAutomationLanePoints (const juce::String& trackId, const juce::String& paramId) const;
    bool setAutomationLane (const juce::String& trackId, const juce::String& paramId, const juce::Array<juce::var>& points);
    int rescaleAutomationTimes (double oldBpm, double newBpm,
                                std::function<void (const juce::String& trackId, const juce::String& paramId,
                                                    const juce::Array<juce::var>& points)> onLaneChanged);
    juce::Array<juce::var> getAutomationLaneView (const juce::String& trackId) const;
    bool setTrackAutomationLaneView (const juce::String& trackId, const juce::Array<juce::var>& lanes);

    // Beat-repeat regions (undoable writes).
    bool addBeatRepeat (const juce::String& trackId, const juce::String& regionId,
                        double startBeat, double lengthBeats, const juce::String& division);
    std::vector<BeatRepeatRegion> getBeatRepeats (const juce::String& trackId) const;
    bool removeBeatRepeat (const juce::String& trackId, const juce::String& regionId);

    // Plugin slots.
    bool addPluginSlot (const juce::String& trackId, const PluginSlotSpec& slot);  // undoable
    std::vector<PluginSlotSpec> getPluginSlots (const juce::String& trackId) const;
    bool movePluginSlot (const juce::String& trackId, const juce::String& slotId, int newIndex);  // undoable
    bool removePluginSlot (const juce::String& trackId, const juce::String& slotId);  // undoable
    bool setPluginSlotBypassed (const juce::String& trackId, const juce::String& slotId, bool bypassed);  // undoable
    bool setPluginSlotState (const juce::String& trackId, const juce::String& slotId, const juce::String& base64State);  // live only

    // Transitions (undoable writes).
    static juce::String parseTransitionRecipe (const juce::var& recipe);
    bool validateTransition (const juce::ValueTree& track, const juce::String& leftClipId,
                             const juce::String& rightClipId, double& startMs, double& endMs) const;
    bool addTransition (const juce::String& trackId, const juce::String& transitionId, const juce::String& leftClipId,
                        const juce::String& rightClipId, const juce::var& recipe);
    bool removeTransition (const juce::String& trackId, const juce::String& transitionId);
    bool setTransitionRecipe (const juce::String& trackId, const juce::String& transitionId, const juce::var& recipe);
    /** Whether a write joins the open undo step or bypasses the undo history. */
    enum class UndoRecording
    {
        record,
        skip
    };
    bool pruneInvalidTransitions (UndoRecording recording);
    /** The same for these tracks only (tracks no longer in the document are skipped). */
    bool pruneInvalidTransitionsOf (const std::vector<juce::ValueTree>& tracks, UndoRecording recording);
    /** Kept up to date by the tree listener: neither walks the tracks' clips. */
    int countTransitions() const;
    bool hasTransitions() const;

    /** Records, while it lives, what the document's changes may have done to
        its transitions (TransitionChanges), so that the work after a request
        follows what the request changed rather than the whole project. One
        opened inside another hands what it saw on to the outer one. */
    class TransitionWatch
    {
    public:
        explicit TransitionWatch (ProjectState& project);
        ~TransitionWatch();
        /** Stops recording and returns what was seen. */
        TransitionChanges take();

    private:
        ProjectState& project;
        TransitionChanges changes;
        TransitionChanges* outer = nullptr;
        bool open = true;

        JUCE_DECLARE_NON_COPYABLE (TransitionWatch)
    };
    ClipTransitionFades getClipTransitionFades (const juce::String& clipId) const;

    // Scratch patterns (undoable writes). A value is stored only when it parses
    // as a pattern, and then in its normalised form; a stored pattern whose
    // data no longer parses counts as missing.
    /** Adds the pattern, or replaces the data of the first one with its id.
        False as well for a pattern over maxScratchPatternBytes, or a new one
        when the project holds maxScratchPatterns. */
    bool saveScratchPattern (const juce::var& patternJson);
    bool hasScratchPattern (const juce::String& patternId) const;
    /** The SCRATCH_PATTERN nodes the project holds (maxScratchPatterns at most
        by a save; a loaded file is not cut). */
    int countScratchPatterns() const;
    /** The first pattern with that id, parsed; nothing when missing or unreadable. */
    std::optional<ScratchPattern> getScratchPattern (const juce::String& patternId) const;
    /** New data for the first pattern with that id; the id inside the value is not compared. */
    bool replaceScratchPattern (const juce::String& patternId, const juce::var& patternJson);
    /** Removes the last pattern with that id. */
    bool deleteScratchPattern (const juce::String& patternId);
    /** Renames the first pattern with that id. */
    bool renameScratchPattern (const juce::String& patternId, const juce::String& name);

    // Markers (undoable writes).
    bool addMarker (const juce::String& markerId, double positionMs);
    bool moveMarker (const juce::String& markerId, double positionMs);
    bool removeMarker (const juce::String& markerId);
    /** Removes every marker (the MARKERS node stays); returns how many went. */
    int clearMarkers();
    int getMarkerCount() const;
    bool hasMarkerNear (double positionMs, double toleranceMs) const;

    //==============================================================================
    // Library items.
    juce::String getLibraryItemFilePath (const juce::String& itemId) const;
    juce::String getLibraryItemPlaybackFilePath (const juce::String& itemId) const;
    double getLibraryItemDurationMs (const juce::String& itemId) const;
    int getLibraryItemMusicalBeats (const juce::String& itemId) const;
    double getLibraryItemBeatAnchorSec (const juce::String& itemId) const;
    juce::String getLibraryItemScratchSourcePath (const juce::String& itemId) const;
    double getSourceBpmForFile (const juce::String& filePath) const;
    juce::String getPlaybackFilePathForFile (const juce::String& filePath) const;
    /** The first item, in library order, that owns the file: its "filePath" is
        exactly this path (letter case counts) and it is not a saved clip, which
        shares its source's file. Empty when none. */
    juce::String findLibraryItemIdForFile (const juce::String& filePath) const;
    TempoOwner resolveTempoOwner (const juce::String& itemId) const;
    double getLibraryItemTempo (const juce::String& itemId) const;
    juce::String getDerivedSourceItemId (const juce::String& itemId) const;
    juce::String resolveMediaId (const juce::String& itemId) const;
    bool hasLibraryItem (const juce::String& itemId) const;

    /** Creates or updates the ITEM `item.itemId` (undoable); false, with
        nothing written, without an id or a file. */
    bool upsertLibraryItem (const LibraryItemRecord& item);
    bool removeLibraryItem (const juce::String& itemId);  // undoable
    bool purgeLibraryItem (const juce::String& itemId);  // live and snapshot, no undo
    bool relinkLibraryItem (const juce::String& itemId, const juce::String& newFilePath);  // undoable
    bool setLibraryItemAudioType (const juce::String& itemId, const juce::String& audioType);  // live only
    bool setLibraryItemCoverHidden (const juce::String& itemId, bool hidden);  // live only
    bool setLibraryItemCoverOverride (const juce::String& itemId, const juce::String& coverFile);  // live only
    bool setLibraryItemKey (const juce::String& itemId, const juce::String& key);  // live only
    bool setLibraryItemManualTempo (const juce::String& itemId, double bpm, const juce::Array<double>& beats,
                                    double beatAnchorSec);  // undoable
    bool setLibraryItemWarp (const juce::String& itemId, std::optional<bool> warpEnabled,
                             std::optional<juce::String> warpMode, std::optional<double> tempoRatio,
                             bool clearTempoRatio, std::optional<double> semitones,
                             std::optional<double> cents);  // undoable
    bool setLibraryItemRecordingOrigin (const juce::String& itemId, bool undoable);
    bool setLibraryItemScratchSource (const juce::String& itemId, const juce::String& scratchPatternId,
                                      const juce::String& scratchSourcePath, bool undoable);
    // Analysis results, without dirtying.
    bool setLibraryItemBpm (const juce::String& itemId, double bpm);
    bool setLibraryItemBeats (const juce::String& itemId, const juce::Array<double>& beats);
    bool setLibraryItemBeatAnchor (const juce::String& itemId, double beatAnchorSec);
    bool setLibraryItemMusicalBeats (const juce::String& itemId, int musicalBeats);
    bool setLibraryItemVariableTempo (const juce::String& itemId, bool variableTempo);
    bool setLibraryItemLowConfidence (const juce::String& itemId, bool lowConfidence);
    bool setLibraryItemPlaybackFilePath (const juce::String& itemId, const juce::String& path);
    /** After the playback file of a library file was looked for on disk (the
        library's probePlaybackFile) against `recordedPath`, what the owning
        item recorded then: a path found that is neither the file nor the
        recorded one is the decoded copy, and the item records it. */
    void notePlaybackFileFound (const juce::String& filePath, const juce::String& recordedPath,
                                const juce::String& playbackPath);
    bool clearLibraryItemTempo (const juce::String& itemId);

    /** Derives item kinds from the folder their files lie in (live only); returns the count. */
    static int repairLibraryItemKinds (juce::ValueTree library, const juce::String& projectFolder);

    //==============================================================================
    // Clips (undoable writes).
    bool addClip (const juce::String& trackId, const juce::String& clipId, const juce::String& libraryItemId,
                  double offsetMs, double durationMs, double inMs, int colorIndex);
    bool removeClip (const juce::String& clipId);
    bool moveClipToTrack (const juce::String& clipId, const juce::String& trackId);
    bool trimClip (const juce::String& clipId, double offsetMs, double inMs, double durationMs);
    bool setClipOffsetMs (const juce::String& clipId, double offsetMs);
    bool setClipLibraryItemId (const juce::String& clipId, const juce::String& libraryItemId);
    bool setClipColorIndex (const juce::String& clipId, int colorIndex);
    bool setClipName (const juce::String& clipId, const juce::String& name);
    bool setClipLocked (const juce::String& clipId, bool locked);
    bool setClipReversed (const juce::String& clipId, bool reversed);
    bool setClipBrake (const juce::String& clipId, bool enabled);
    bool setClipBackspin (const juce::String& clipId, bool enabled);
    bool setClipBeatOffsetMs (const juce::String& clipId, double beatOffsetMs);
    bool setClipScratchPatternId (const juce::String& clipId, const juce::String& patternId);
    bool setClipEnvelopePoints (const juce::String& clipId, const juce::Array<juce::var>& points);
    bool setClipWarp (const juce::String& clipId, std::optional<bool> warpEnabled, std::optional<juce::String> warpMode,
                      std::optional<double> tempoRatio, bool clearTempoRatio, std::optional<double> semitones,
                      std::optional<double> cents, std::optional<bool> pendingAutoWarp);

    double getClipDurationMs (const juce::String& clipId) const;
    double getClipInMs (const juce::String& clipId) const;
    juce::String getClipLibraryItemId (const juce::String& clipId) const;
    juce::String getClipName (const juce::String& clipId) const;
    juce::String getClipScratchPatternId (const juce::String& clipId) const;
    bool isClipBrakeEnabled (const juce::String& clipId) const;
    bool isClipBackspinEnabled (const juce::String& clipId) const;
    juce::Array<juce::var> getClipEnvelopePoints (const juce::String& clipId) const;
    juce::String getClipTrackId (const juce::String& clipId) const;
    juce::String getClipFilePath (const juce::String& clipId) const;
    ClipEffectiveTiming computeClipEffectiveTiming (const juce::ValueTree& clip) const;
    ClipEffectiveTiming getClipEffectiveTiming (const juce::String& clipId) const;
    int countClipsPastLength (double lengthMs) const;
    void forEachClipWarpInfo (const std::function<void (const WarpClipInfo&)>& callback) const;
    std::optional<ScratchSourceSpec> describeClipSource (const juce::String& clipId) const;
    std::optional<ScratchSourceSpec> describeLibraryItemSource (const juce::String& itemId) const;

    ClipEnvelopeSnapshot snapshotClipDurations() const;
    int rescaleClipEnvelopes (const ClipEnvelopeSnapshot& snapshot,
                              std::function<void (const juce::String& clipId, const juce::Array<juce::var>& points)> onClipEnvelopeChanged);
    int rescaleClipOffsets (double oldBpm, double newBpm,
                            std::function<void (const juce::String& clipId, double newOffsetMs)> onClipOffsetChanged);
    int rescaleMarkerPositions (double oldBpm, double newBpm);

    //==============================================================================
    // The arrays of "PROJECT_STATE", written straight from the tree (a large
    // project would spend longer building them as vars than sending them).
    void writeTracksAndLibraryPayload (JsonStream& json) const;  // "tracks" and "library", keys included
    void writeTracksPayload (JsonStream& json) const;
    void writeLibraryPayload (JsonStream& json) const;
    void writeMarkersPayload (JsonStream& json) const;
    void writeScratchPatternsPayload (JsonStream& json) const;
    void writeTransitionsPayload (JsonStream& json, const juce::ValueTree& track) const;

private:
    juce::ValueTree tree;
    juce::ValueTree savedSnapshot;
    juce::UndoManager undoManager { undoHistoryMaxUnits, undoHistoryMinSteps };
    bool dirty = false;
    int dirtySuspendDepth = 0;
    juce::uint64 documentNumber = 0;
    int analysisScopeDepth = 0;
    bool seedFromFirstClip = true;
    juce::StringArray changedClipIds;
    bool needsFullRebuild = false;

    struct ChangeCapture
    {
        juce::StringArray* clipIds;
        bool* fullRebuild;
    };

    class LibraryIndex;
    class MarkerIndex;
    class NodeIndex;
    class SnapshotComparison;

    juce::Result loadTree (juce::ValueTree& loaded, const juce::String& projectFolder, bool takeChildren,
                           SavedCopy savedCopy);
    /** The live tree's properties and children replaced by `loaded`'s (moved or copied). */
    void replaceTreeWith (juce::ValueTree& loaded, bool takeChildren);

    void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override;
    void valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&) override;
    void valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int) override;
    /** See setPluginStateSource. */
    void keepLeavingPluginStates (const juce::ValueTree& parent, juce::ValueTree& child);
    void valueTreeChildOrderChanged (juce::ValueTree&, int, int) override;
    void valueTreeRedirected (juce::ValueTree&) override;
    void onTreeStructureChanged();
    /** The listener's part for transitions: the count, and the open watch. */
    void noteTransitionsAdded (const juce::ValueTree& parent, const juce::ValueTree& child);
    void noteTransitionsRemoved (const juce::ValueTree& parent, const juce::ValueTree& child);
    void noteTransitionScope (const juce::ValueTree& changedNode);
    int transitionsEnteringWith (const juce::ValueTree& parent, const juce::ValueTree& child) const;
    bool runUndoOrRedo (bool isUndo);
    DirtyReason currentReason() const noexcept;

    juce::ValueTree findPluginSlot (const juce::String& trackId, const juce::String& slotId) const;
    juce::ValueTree findScratchPatterns() const;
    /** The pattern a SCRATCH_PATTERN node's data holds, parsed once per data
        object (a write or an undo puts a new object there); null when it does
        not parse. */
    std::shared_ptr<const ScratchPattern> parsedScratchPattern (const juce::ValueTree& node) const;
    juce::ValueTree ensureLibrary();
    bool writeAnalysisField (const juce::String& itemId, bool skipSimpleItems, std::function<void (juce::ValueTree&)> mutate);
    void normaliseLoadedTrack (juce::ValueTree& track);
    /** Whether some track is soloed: read once, then kept until a track comes,
        goes or changes its solo, so a walk that asks for every track's
        effective gain does not read every track for each. */
    bool isAnyTrackSoloed() const;
    /** The lane's points of this track node, and the lane written to it: the
        by-id accessors and the load (which has the node in hand and must not
        walk every track for each of them) share these. */
    static juce::Array<juce::var> lanePointsOf (const juce::ValueTree& track, const juce::String& paramId);
    bool writeAutomationLane (juce::ValueTree track, const juce::String& paramId, const juce::Array<juce::var>& points);
    void writeTracksPayload (JsonStream& json, const LibraryIndex& library) const;
    void writeLibraryPayload (JsonStream& json, const LibraryIndex& library) const;
    void writeTrackObject (JsonStream& json, const juce::ValueTree& track, const LibraryIndex& library) const;

    TempoOwner resolveTempoOwnerIn (const LibraryIndex& library, const juce::String& itemId) const;
    ClipEffectiveTiming computeClipEffectiveTimingIn (const LibraryIndex& library, const juce::ValueTree& clip) const;

    struct ParsedScratchPatterns;
    mutable std::shared_ptr<ParsedScratchPatterns> parsedScratchPatterns;

    std::function<void (bool, DirtyReason)> onDirtyChanged;
    std::function<bool (const juce::String&)> pluginKnownPredicate;
    std::function<juce::String (const juce::String&, const juce::String&)> pluginStateSource;
    std::optional<ChangeCapture> changeCapture;
    mutable std::optional<bool> anyTrackSoloed;  // isAnyTrackSoloed's answer; empty until asked again
    /** TRANSITION nodes in the document; empty until counted again. */
    mutable std::optional<int> transitionCount;
    /** The innermost open TransitionWatch's record; null when none is open. */
    TransitionChanges* transitionChanges = nullptr;
    /** Follows the markers of the live tree; see ProjectMarkerIndex.h. */
    std::unique_ptr<MarkerIndex> markerIndex;
    /** Follow the tracks and the clips of the live tree; see ProjectNodeIndex.h. */
    std::unique_ptr<NodeIndex> trackIndex;
    std::unique_ptr<NodeIndex> clipIndex;
    /** The item that owns each file (see findLibraryItemIdForFile), built in
        one pass over the library when first asked after it went stale: a
        load resolving every distinct file of its clips stays linear. Any
        item added, removed or moved, any "filePath" or "kind" written, or
        the tree replaced makes it stale. */
    juce::ValueTree findLibraryItemForFile (const juce::String& filePath) const;
    void markLibraryFilesStale() const noexcept { libraryFilesStale = true; }
    mutable std::unordered_map<juce::String, juce::ValueTree> libraryItemByFile;
    mutable bool libraryFilesStale = true;
    /** Settles the dirty flag per top-level node; see ProjectSnapshotComparison.h. */
    std::unique_ptr<SnapshotComparison> snapshotComparison;

    // Completions posted by pool jobs reach the project through a weak reference.
    JUCE_DECLARE_WEAK_REFERENCEABLE (ProjectState)
    JUCE_DECLARE_NON_COPYABLE (ProjectState)
};

/** The 16 automatable track parameter ids, in engine order. */
const juce::StringArray& automatableParameterIds();

/** A lane value brought into its parameter's range. */
double normaliseAutomationValue (const juce::String& paramId, double value);

/** Lane-view entries with a known parameter id and a finite height, first per
    id, heights clamped to [minAutomationLaneHeightPx, maxAutomationLaneHeightPx]
    and rounded; other entries are dropped. */
juce::Array<juce::var> normaliseAutomationLaneView (const juce::Array<juce::var>& entries,
                                                    const juce::Identifier& idKey, const juce::Identifier& heightKey);

/** "1/4", "1/8" or "1/16", exactly. */
bool isBeatRepeatDivision (const juce::String& division);

} // namespace quorvalen
