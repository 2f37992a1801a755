#include "project/UndoRedoSync.h"

#include "core/Logger.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "project/BeatRepeatSync.h"
#include "project/EditHistory.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectSettingsSync.h"
#include "project/ProjectState.h"
#include "project/TrackSync.h"
#include "project/TransitionSync.h"

namespace quorvalen
{
namespace
{
juce::String millisecondsText (double ms)
{
    return juce::String (ms, 1) + "ms";
}

/** The undoable project-wide settings the engine plays with. Each is a
    single store, so all of them go again whatever the step changed. */
void bringProjectSettingsInStep (Services& services)
{
    auto& engine = services.engine;
    const auto& project = services.project;
    engine.setMasterVolume (project.getMasterVolume());
    engine.setSafetyLimiterEnabled (project.isSafetyLimiterEnabled(), ParameterChange::glide);
    engine.setMixGlueAmount (project.getMixGlueAmount(), ParameterChange::glide);
    engine.setBpm (project.getBpm());
    pushReverbToEngine (engine, project);
    pushDelayToEngine (engine, project);
}

/** The engine plays only what it was told: whatever of it the document
    derives is pushed again from the restored document. Transitions that no
    longer fit are left stored (the fades ignore them) rather than pruned:
    a removal outside the history would shift the child positions the redo
    steps replay, and a redo could then remove the wrong node. */
void bringEngineInStep (Services& services, const TrackSyncBaseline& before, double bpmBefore)
{
    // Tracks and clips first, so that clips opened again get their fades.
    bringTracksInStep (services, before);
    applyTransitionFadesToClips (services.clips, services.project);
    syncBeatRepeatsToEngine (services.engine, services.project);
    bringProjectSettingsInStep (services);

    // A tempo step moved clips, warp ratios and envelopes the clip sync
    // above leaves alone.
    if (services.project.getBpm() != bpmBefore)
        pushClipTimingToEngine (services);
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
    const auto bpmBefore = project.getBpm();
    const auto startMs = juce::Time::getMillisecondCounterHiRes();
    isUndo ? project.undo() : project.redo();
    const auto revertedMs = juce::Time::getMillisecondCounterHiRes();

    bringEngineInStep (services, before, bpmBefore);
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
