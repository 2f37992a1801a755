#include "project/TransitionSync.h"

#include "core/BridgeServer.h"
#include "engine/AudioEngine.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"

namespace quorvalen
{
namespace
{
void broadcastProjectState (ProjectState& project, BridgeServer& bridge, const juce::String& projectPath)
{
    bridge.broadcast ("PROJECT_STATE", buildProjectStatePayload (projectPath, project, false));
}
} // namespace

void applyTransitionFadesToEngine (AudioEngine& engine, ProjectState& project)
{
    for (const auto& clipId : project.getAllClipIds())
    {
        const auto fades = project.getClipTransitionFades (clipId);
        engine.setClipTransitionFades (clipId, fades.hasFadeIn, fades.fadeInStartMs, fades.fadeInEndMs,
                                       fades.hasFadeOut, fades.fadeOutStartMs, fades.fadeOutEndMs,
                                       fades.fadeInLinear ? 1 : 0, fades.fadeOutLinear ? 1 : 0);
    }
}

void finishTransitionEdit (AudioEngine& engine, ProjectState& project, BridgeServer& bridge,
                           const juce::String& projectPath)
{
    project.pruneInvalidTransitions (true);
    applyTransitionFadesToEngine (engine, project);
    broadcastProjectState (project, bridge, projectPath);
}

void finishTransitionAffectingEdit (AudioEngine& engine, ProjectState& project, BridgeServer& bridge,
                                    const juce::String& projectPath, int countBefore)
{
    const int countAfter = project.countTransitions();
    const bool handlerRemovedSome = countAfter < countBefore;

    if (project.hasTransitions())
    {
        const bool pruned = project.pruneInvalidTransitions (true);
        applyTransitionFadesToEngine (engine, project);
        if (pruned || handlerRemovedSome)
            broadcastProjectState (project, bridge, projectPath);
        return;
    }

    if (handlerRemovedSome)
    {
        applyTransitionFadesToEngine (engine, project);
        broadcastProjectState (project, bridge, projectPath);
    }
}

} // namespace quorvalen
