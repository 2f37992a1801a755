#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <functional>
#include <memory>
#include <vector>

namespace quorvalen
{
class ArrangementGraph;
class AudioEngine;
class ClipPlayer;
class MasterClockSource;
class OfflineArrangement;
class ProjectState;
struct Services;
struct UnopenedClip;

/*  The engine plays only what it is told: these hand it the document, whole
    or in part. Thread: message, all of it (the reader pre-opening of a
    rebuild runs on the pool). */

/** How long a rebuild leaves the headers of its clips' files (read once per
    file) to the pool. A header not read by then is read by the first clip of
    its file, so a pool busy with long jobs slows a load down rather than
    stalling it. */
constexpr int readerPreopenWaitMs = 1000;

/** The longest a live rebuild holds the message thread at a time: the clips
    it cannot add within one slice are added by later ones, one per pass of
    the message loop, so requests (a "PING", a play) are answered in between. */
constexpr int liveBuildSliceMs = 30;

/** What a rebuild does with transitions that no longer fit their clips. */
enum class InvalidTransitions
{
    /** Dropped outside the undo history: a loaded document is cleaned. */
    prune,
    /** Left stored (the fades ignore them): after an undo or redo, a removal
        outside the history would shift the child positions the later steps
        replay, and a redo could then remove the wrong node. */
    keep
};

/** Gives the engine the whole document: every clip added anew (the headers
    of their files read once per file on the pool first), every track's
    effect settings and automation, the transition fades and the project
    settings. Expects the engine to hold none of the document's clips
    (callers remove the ids collectClipIds gave them before the change,
    skipping those the engine lacks); track and project settings are
    overwritten. A clip without a file or whose file cannot be opened is
    counted (a file that cannot be opened is logged once, however many clips
    play it), and the rebuild goes on: the document keeps it.
    The settings are written at once; the clips are added in slices of
    liveBuildSliceMs: a small project within this call (it is whole when
    the call returns), a bigger one only at the message loop's next passes, those sounding within
    ClipPlayer::startWindowMs of the transport position first: a start
    waits for them (ClipPlayer::setStartsHeld). Each clip is read from the
    document when its turn comes, so edits made meanwhile are built as they
    stand; a later rebuild replaces one in progress.
    Every track's plugin chain is made as the document holds it (loaded
    plugins kept, the chains of tracks it lacks dropped): those of up to four
    tracks within this call, more a track or more per slice, before the clips,
    a start waiting for them too.
    The warped clips' stretchers are all handed to the pool to build side by
    side and are not waited for: those clips stay silent until theirs is in
    (playing waits a moment for them, see Transport::play).
    The pre-opening jobs reach the engine's reader factory, so the engine must
    outlive the pool (the app destroys the pool first). */
void rebuildEngineFromProject (Services& services, InvalidTransitions transitions = InvalidTransitions::prune);

/** Stops a rebuild in progress where it is: before the engine's clips are
    taken out for a new document or an undo, and at shut-down. */
void cancelEngineRebuild();
bool isEngineRebuildInProgress();

/** Where a document's arrangement is written: the live engine's graph, clock
    and clip player, or an offline arrangement's. */
struct ArrangementTarget
{
    ArrangementGraph& graph;  // track effects, automation, beat repeats, send effects
    MasterClockSource& clock;  // the mix glue
    ClipPlayer& clips;
};

/** The document's arrangement in a graph of its own, for an offline render
    at the block size and rate (above 0) given: written by the same code as
    a rebuild (clips, their settings and fades, each track's gain, mute and
    solo, effects and automation, beat repeats, mix glue and send effects),
    not attached to any device, and owned by the caller. The master volume,
    limiter, metronome and loop are the live output's and stay out; a clip
    that cannot be opened is logged and stays silent, as in a rebuild. The
    live engine and the document are left as they are (it reads a copy,
    copyDocumentForRender; a transition that no longer fits is ignored, not
    pruned); the plugins' instances are its own, made from their live
    states. Of the live owners only the
    engine's reader factory and format list, the pool (reader pre-opening,
    warp stretchers) and the decoded-audio prefetch are used, so the engine
    and the pool must outlive the result. Start it with
    OfflineArrangement::startAt once the caller is ready to render.
    readAheadThreads: see the OfflineArrangement constructor (0: by cores). */
std::unique_ptr<OfflineArrangement> buildOfflineArrangement (Services& services, int blockSizeSamples, double sampleRateHz,
                                                             int readAheadThreads = 0);

/** A reading copy of the live document (ProjectState::makeReadingCopy) with
    each hosted plugin's current state in its slot: what a render reads, once,
    for everything it needs of the document, so that it sounds like what the
    user hears when it starts, whatever is edited while it is built. */
std::unique_ptr<ProjectState> copyDocumentForRender (Services& services);

/** Who reads the headers of an offline build's files that its slices reach
    before the pool has read them. */
enum class OfflineHeaderReads
{
    /** The pool, given readerPreopenWaitMs per file; after that the first
        clip of the file reads it on the message thread (a busy pool slows
        the build down rather than stalling it). */
    poolThenHere,
    /** The pool alone, however long it takes: a slow file never holds the
        message thread, and the build waits for it. */
    poolOnly
};

/** buildOfflineArrangement a slice at a time, so that the message thread
    answers requests between slices: the clips (their files' headers read on
    the pool meanwhile, a slice ending early, before its deadline, while one
    it needs is still read), then each track's plugin instances, a track's
    chain at a time. It reads only the document it is given
    (copyDocumentForRender) and owns it.
    Thread: message; destroyed there (the arrangement with it, unless taken). */
class OfflineArrangementBuild
{
public:
    OfflineArrangementBuild (Services& services, std::unique_ptr<ProjectState> document, int blockSizeSamples,
                             double sampleRateHz, int readAheadThreads = 0,
                             OfflineHeaderReads headerReads = OfflineHeaderReads::poolThenHere);
    ~OfflineArrangementBuild();

    /** Writes until the deadline (Time::getMillisecondCounterHiRes), and at
        least one step (one clip, or one track's plugins) past it; true once
        the arrangement is whole. */
    bool writeUntil (double deadlineMs);
    /** Writes the rest at once, waiting up to readerPreopenWaitMs for the
        pool to read the headers of the clips' files first. */
    void writeAll();
    /** The arrangement once whole (not yet started); null before, or once taken. */
    std::unique_ptr<OfflineArrangement> takeArrangement();
    /** The clips written so far that the arrangement lacks, their sources
        unopened, and those it holds whose files end short of their regions
        (ClipPlayer::describeAudioMissingFromFile); the render decides which
        of them it would miss (unopenedClipRefusal). */
    const std::vector<UnopenedClip>& getUnopenedClips() const noexcept;

private:
    struct Writing;
    std::unique_ptr<Writing> writing;

    JUCE_DECLARE_NON_COPYABLE (OfflineArrangementBuild)
};

/** After an undo or redo that changed only clip properties: each listed clip
    is re-trimmed, given its track's effective gain and every stored playback
    setting, then the fades are re-applied when the project has transitions.
    False at the first clip the document or the engine lacks: the caller then
    rebuilds everything. */
bool applyChangedClipsToEngine (Services& services, const juce::StringArray& clipIds);

/** The project-wide settings only: master volume, safety limiter, mix glue,
    tempo, metronome, beat repeats, timeline loop, reverb and delay. */
void applyProjectSettingsToEngine (Services& services);

/** What the engine clip already holds of the document. */
enum class EngineClipSettings
{
    /** Just added: it plays forwards, unwarped, without envelope, fades or
        stop, so only what the document sets is sent. */
    fresh,
    /** Any setting may differ: every one is sent, also to switch it off. */
    mayDiffer
};

/** The clip's stored playback settings (warp, gain envelope, reverse,
    transition fades, brake or backspin) sent to its engine clip. Nothing for
    a clip without an id or one the engine lacks. */
void syncClipToEngine (ClipPlayer& clips, const ProjectState& project, const juce::ValueTree& clip,
                       EngineClipSettings held = EngineClipSettings::mayDiffer);

/** Only the clip's scratch pattern, of all its settings: the replay of the
    pattern its scratchPatternId names, or none when it names none or one the
    document does not hold (logged). A warped clip's stretcher is left
    alone. Nothing for a clip the document or the engine lacks. */
void syncClipScratchPatternToEngine (ClipPlayer& clips, const ProjectState& project, const juce::String& clipId);

/** The id of every clip, tracks in order, each track's clips in order (an
    empty id too): what to remove from the engine before the document is
    replaced or an undo rebuilds. */
juce::StringArray collectClipIds (const ProjectState& project);

/** Before a save: copies each hosted plugin's current state into its slot
    (live only). A slot whose plugin gives no state keeps its stored text;
    the plugin host keeps no plugin instances yet, so today every slot does. */
void capturePluginStates (Services& services);

/** The state the plugin in a track's slot gives now; empty when it gives none. */
using PluginSlotStateSource = std::function<juce::MemoryBlock (const juce::String& trackId, const juce::String& slotId)>;
/** capturePluginStates with the states taken from `source`. */
void capturePluginStates (ProjectState& project, const PluginSlotStateSource& source);

} // namespace quorvalen
