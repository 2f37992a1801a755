/*
 * Brings the stored transitions, the clip player's fades and the clients' project state back in
 * step after an edit. Pruning comes first, because the fades are read from the transitions that
 * remain, and the broadcast comes last, so that it shows the result. finishTransitionEdit treats
 * the whole project and always broadcasts; finishTransitionAffectingEdit keeps to what the request
 * changed and may stay silent.
 */
#include "project/TransitionSync.h"

#include "core/Replies.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"

namespace quorvalen
{
namespace
{
void broadcastProjectState (ProjectState& project, Replies& replies, const juce::String& projectPath)
{
    replies.broadcast ("PROJECT_STATE", buildProjectStatePayload (projectPath, project, ProjectStateKind::update));
}

void applyTransitionFadesTo (ClipPlayer& clips, ProjectState& project, const juce::StringArray& clipIds)
{
    for (const auto& clipId : clipIds)
    {
        // There is no shortcut for a clip without fades: skipping it would leave the player with
        // those of a transition since removed.
        const auto fades = project.getClipTransitionFades (clipId);
        clips.setClipTransitionFades (clipId, fades.hasFadeIn, fades.fadeInStartMs, fades.fadeInEndMs,
                                      fades.hasFadeOut, fades.fadeOutStartMs, fades.fadeOutEndMs,
                                      fades.fadeInLinear ? 1 : 0, fades.fadeOutLinear ? 1 : 0);
    }
}

/** The fades of the changed tracks' clips; a track the request removed has no clip left to push. */
void applyTransitionFadesOfChanged (ClipPlayer& clips, ProjectState& project, const TransitionChanges& changes)
{
    if (changes.wholeProject)
    {
        applyTransitionFadesToClips (clips, project);
        return;
    }
    // A ValueTree is a shared reference, so the node of a removed track is still readable here;
    // only its parent tells that it has left the project.
    for (const auto& track : changes.tracks)
        if (track.getParent() == project.getTree())
            applyTransitionFadesTo (clips, project, ProjectState::getTrackClipIds (track));
}

// Both forms record the removal in the undo history, so an undo can bring back a transition pruned
// here.
bool pruneChanged (ProjectState& project, const TransitionChanges& changes)
{
    return changes.wholeProject ? project.pruneInvalidTransitions (ProjectState::UndoRecording::record)
                                : project.pruneInvalidTransitionsOf (changes.tracks, ProjectState::UndoRecording::record);
}
} // namespace

void applyTransitionFadesToClips (ClipPlayer& clips, ProjectState& project)
{
    applyTransitionFadesTo (clips, project, project.getAllClipIds());
}

void finishTransitionEdit (ClipPlayer& clips, ProjectState& project, Replies& replies,
                           const juce::String& projectPath)
{
    project.pruneInvalidTransitions (ProjectState::UndoRecording::record);
    applyTransitionFadesToClips (clips, project);
    broadcastProjectState (project, replies, projectPath);
}

void finishTransitionAffectingEdit (ClipPlayer& clips, ProjectState& project, Replies& replies,
                                    const juce::String& projectPath, const TransitionChanges& changes)
{
    // Counted before pruning, so a drop is the request's own doing: with 3 before and 2 now, the
    // state is broadcast even if pruning then finds nothing.
    const int countAfter = project.countTransitions();
    const bool handlerRemovedSome = countAfter < changes.countBefore;

    if (project.hasTransitions())
    {
        const bool pruned = pruneChanged (project, changes);
        // Pushed even when nothing was pruned, as a clip that moved or changed length can keep its
        // transition and still need new fade times.
        applyTransitionFadesOfChanged (clips, project, changes);
        if (pruned || handlerRemovedSome)
            broadcastProjectState (project, replies, projectPath);
        return;
    }

    // With no transition left there is nothing to prune. If the request took the last one (from 1
    // to 0), the player still holds its fades and the clients still show it; if there were none
    // before either, nothing is sent.
    if (handlerRemovedSome)
    {
        applyTransitionFadesOfChanged (clips, project, changes);
        broadcastProjectState (project, replies, projectPath);
    }
}

} // namespace quorvalen
