#include "project/UndoRedoSync.h"

#include "core/Logger.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "project/EditHistory.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"
#include "project/TrackSync.h"

namespace quorvalen
{
namespace
{
juce::String millisecondsText (double ms)
{
    return juce::String (ms, 1) + "ms";
}

/** Only clip properties changed: those clips are set again in place.
    Anything else (a track setting, a clip added or removed, a library item,
    a project setting) rebuilds the engine from the restored document. */
bool applyChangedClips (Services& services)
{
    const auto& project = services.project;
    const auto& changed = project.getClipIdsChangedByLastUndo();
    return ! project.lastUndoNeedsFullRebuild() && ! changed.isEmpty() && applyChangedClipsToEngine (services, changed);
}

/** The clips and tracks of the document before the step leave the engine and
    the restored document is rebuilt into it, at the position the transport
    had. Playback goes on from there: the transport is stopped at once (a
    stop fade would end by moving it to the start, after the seek back), and
    started again once the clips are in. Transitions that no longer fit are
    left stored, see InvalidTransitions::keep. The warped clips' stretchers
    build on the pool meanwhile; the play waits a moment for them (installing
    them itself, as their deliveries need this thread) rather than start
    with those clips silent. */
void rebuildEngine (Services& services, const TrackSyncBaseline& before)
{
    auto& transport = services.transport;
    const auto positionMs = transport.getPositionMs();
    const bool wasPlaying = transport.isPlaying() && transport.getPendingAction() != Transport::PendingAction::pause
                            && transport.getPendingAction() != Transport::PendingAction::stop;
    transport.resetTransportAndSeek (positionMs);

    cancelEngineRebuild();
    services.clips.removeClips (before.clipIds);  // a rebuild cut short never added some: skipped
    const auto trackIdsNow = services.project.getTrackIds();
    for (const auto& trackId : before.trackIds)
        if (! trackIdsNow.contains (trackId))
            removeTrackFromEngine (services, trackId, {});

    rebuildEngineFromProject (services, InvalidTransitions::keep);

    if (wasPlaying)
        transport.playFrom (positionMs);
    else
        transport.setPositionMs (positionMs, true);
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

    // Nothing later may add to the step about to be reverted.
    closeEditTransactionForUndoRedo (project);

    if (! (isUndo ? project.canUndo() : project.canRedo()))
    {
        logMessage (logDebug, "project", type + (isUndo ? " ignored (nothing to undo)" : " ignored (nothing to redo)"));
        return;
    }

    const auto before = captureTrackSyncBaseline (project);
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    isUndo ? project.undo() : project.redo();
    const auto revertedMs = juce::Time::getMillisecondCounterHiRes();

    const bool incremental = applyChangedClips (services);
    if (! incremental)
        rebuildEngine (services, before);
    const auto appliedMs = juce::Time::getMillisecondCounterHiRes();

    replies.broadcast ("PROJECT_STATE", buildSoftReplaceProjectStatePayload (services.currentProjectPath, project));
    broadcastDirty (project, replies);
    const auto endMs = juce::Time::getMillisecondCounterHiRes();

    logMessage (logInfo, "project", type + " ok path=" + (incremental ? "incremental" : "rebuild")
                                        + " clips=" + juce::String (before.clipIds.size())
                                        + " revert=" + millisecondsText (revertedMs - startMs)
                                        + " apply=" + millisecondsText (appliedMs - revertedMs)
                                        + " broadcast=" + millisecondsText (endMs - appliedMs)
                                        + " total=" + millisecondsText (endMs - startMs));
}

} // namespace quorvalen
