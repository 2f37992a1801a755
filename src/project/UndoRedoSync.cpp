#include "project/UndoRedoSync.h"

#include "core/Logger.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "project/BeatRepeatSync.h"
#include "project/EditHistory.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectIds.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/TrackSync.h"
#include "project/TransitionSync.h"

#include <unordered_map>

namespace quorvalen
{
namespace
{
juce::String millisecondsText (double ms)
{
    return juce::String (ms, 1) + "ms";
}

/** The CLIP properties that set what the clip player plays of a clip. */
const juce::Identifier clipSoundProperties[] {
    ProjectIds::offsetMs,    ProjectIds::inMs,      ProjectIds::durationMs, ProjectIds::libraryItemId,
    ProjectIds::filePath,    ProjectIds::reversed,  ProjectIds::warpEnabled, ProjectIds::warpMode,
    ProjectIds::tempoRatio,  ProjectIds::semitones, ProjectIds::cents,       ProjectIds::envelopePoints,
    ProjectIds::brake,       ProjectIds::backspin,
};

/** Each clip's track id, then its sound properties (void when absent). A
    restored envelope is another array than the replaced one, so the
    comparison sees it even when only its point objects differ. */
using ClipSounds = std::unordered_map<juce::String, juce::Array<juce::var>>;

ClipSounds captureClipSounds (const ProjectState& project)
{
    ClipSounds sounds;
    for (const auto& track : project.getTree())
        if (track.hasType (ProjectIds::TRACK))
            for (const auto& clip : track)
                if (clip.hasType (ProjectIds::CLIP))
                {
                    juce::Array<juce::var> sound { track.getProperty (ProjectIds::id) };
                    for (const auto& key : clipSoundProperties)
                        sound.add (clip.getProperty (key));
                    sounds[clip.getProperty (ProjectIds::id).toString()] = std::move (sound);
                }
    return sounds;
}

/** Clips the step edited in place (moved, trimmed, reversed, re-warped, a
    new envelope or stop, another track) are opened again from the document,
    which sets every one of their settings at once. Clips the step added or
    removed are the track sync's. */
void reopenEditedClips (Services& services, const ClipSounds& before)
{
    for (const auto& [clipId, sound] : captureClipSounds (services.project))
        if (const auto old = before.find (clipId); old != before.end() && old->second != sound
                                                   && services.clips.hasClip (clipId))
            reopenClip (services, clipId);
}

/** The engine plays only what it was told: whatever of it the document
    derives is pushed again from the restored document. Transitions that no
    longer fit are left stored (the fades ignore them) rather than pruned:
    a removal outside the history would shift the child positions the redo
    steps replay, and a redo could then remove the wrong node. */
void bringEngineInStep (Services& services, const TrackSyncBaseline& before, const ClipSounds& soundsBefore)
{
    // Tracks and clips first, so that clips opened again get their fades.
    bringTracksInStep (services, before);
    reopenEditedClips (services, soundsBefore);
    applyTransitionFadesToClips (services.clips, services.project);
    syncBeatRepeatsToEngine (services.engine, services.project);
}

void broadcastDirty (ProjectState& project, Replies& replies)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("dirty", project.isDirty());
    replies.broadcast ("PROJECT_DIRTY", juce::var (payload));
}
} // namespace

void undoOrRedo (Services& services, Replies& replies, bool isUndo)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& project = services.project;
    const juce::String type (isUndo ? "EDIT_UNDO" : "EDIT_REDO");
    logMessage (logInfo, "bridge", "recv " + type);

    // Nothing later may add to the step about to be reverted.
    closeEditTransactionForUndoRedo (project);

    if (! (isUndo ? project.canUndo() : project.canRedo()))
    {
        logMessage (logDebug, "project", type + (isUndo ? " ignored (nothing to undo)" : " ignored (nothing to redo)"));
        return;
    }

    const auto before = captureTrackSyncBaseline (project);
    const auto soundsBefore = captureClipSounds (project);
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    isUndo ? project.undo() : project.redo();
    const auto revertedMs = juce::Time::getMillisecondCounterHiRes();

    bringEngineInStep (services, before, soundsBefore);
    const auto appliedMs = juce::Time::getMillisecondCounterHiRes();

    replies.broadcast ("PROJECT_STATE", buildSoftReplaceProjectStatePayload (services.currentProjectPath, project));
    broadcastDirty (project, replies);
    const auto endMs = juce::Time::getMillisecondCounterHiRes();

    logMessage (logInfo, "project", type + " ok clips=" + juce::String (before.clipIds.size())
                                        + " revert=" + millisecondsText (revertedMs - startMs)
                                        + " apply=" + millisecondsText (appliedMs - revertedMs)
                                        + " broadcast=" + millisecondsText (endMs - appliedMs)
                                        + " total=" + millisecondsText (endMs - startMs));
}

} // namespace quorvalen
