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
} // namespace

void applyTransitionFadesToClips (ClipPlayer& clips, ProjectState& project)
{
    for (const auto& clipId : project.getAllClipIds())
    {
        const auto fades = project.getClipTransitionFades (clipId);
        clips.setClipTransitionFades (clipId, fades.hasFadeIn, fades.fadeInStartMs, fades.fadeInEndMs,
                                      fades.hasFadeOut, fades.fadeOutStartMs, fades.fadeOutEndMs,
                                      fades.fadeInLinear ? 1 : 0, fades.fadeOutLinear ? 1 : 0);
    }
}

void finishTransitionEdit (ClipPlayer& clips, ProjectState& project, Replies& replies,
                           const juce::String& projectPath)
{
    project.pruneInvalidTransitions (ProjectState::UndoRecording::record);
    applyTransitionFadesToClips (clips, project);
    broadcastProjectState (project, replies, projectPath);
}

void finishTransitionAffectingEdit (ClipPlayer& clips, ProjectState& project, Replies& replies,
                                    const juce::String& projectPath, int countBefore)
{
    const int countAfter = project.countTransitions();
    const bool handlerRemovedSome = countAfter < countBefore;

    if (project.hasTransitions())
    {
        const bool pruned = project.pruneInvalidTransitions (ProjectState::UndoRecording::record);
        applyTransitionFadesToClips (clips, project);
        if (pruned || handlerRemovedSome)
            broadcastProjectState (project, replies, projectPath);
        return;
    }

    if (handlerRemovedSome)
    {
        applyTransitionFadesToClips (clips, project);
        broadcastProjectState (project, replies, projectPath);
    }
}

} // namespace quorvalen
