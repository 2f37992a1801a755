#include "project/TransitionSync.h"

#include "core/Replies.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectIds.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"

namespace quorvalen
{
namespace
{
void broadcastProjectState (ProjectState& project, Replies& replies, const juce::String& projectPath)
{
    replies.broadcast ("PROJECT_STATE", buildProjectStatePayload (projectPath, project, false));
}
} // namespace

void applyTransitionFadesToClips (ClipPlayer& clips, ProjectState& project)
{
    juce::StringArray clipIds;
    for (const auto& track : project.tree)
        if (track.hasType (ProjectIds::TRACK))
            for (const auto& clip : track)
                if (clip.hasType (ProjectIds::CLIP))
                    clipIds.add (clip.getProperty (ProjectIds::id).toString());

    for (const auto& clipId : clipIds)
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
    project.pruneInvalidTransitions (true);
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
        const bool pruned = project.pruneInvalidTransitions (true);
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
