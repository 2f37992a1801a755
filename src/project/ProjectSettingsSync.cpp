#include "project/ProjectSettingsSync.h"

#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/SendEffects.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

namespace quorvalen
{
void pushReverbToEngine (AudioEngine& engine, const ProjectState& project, ParameterChange change)
{
    engine.setReverbParameters (project.getReverbSize(), project.getReverbDecay(), project.getReverbTone(),
                                project.getReverbMix(), change);
}

void pushDelayToEngine (AudioEngine& engine, const ProjectState& project, ParameterChange change)
{
    engine.setDelayParameters (delayTimeMsForNoteValue (project.getDelayNoteValue(), project.getBpm()),
                               project.getDelayFeedback(), project.getDelayTone(), project.getDelayMix(), change);
}

void pushClipTimingToEngine (Services& services)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& project = services.project;
    auto& clips = services.clips;
    for (const auto& clipId : project.getAllClipIds())
    {
        if (! clips.hasClip (clipId))
            continue;

        const auto clip = project.findClip (clipId);
        clips.setClipPosition (clipId, project_tree::readDouble (clip, ProjectIds::offsetMs, 0.0));

        // A ratio of its own or a clip without warp plays as before; only
        // the ratio of a clip that follows the project tempo moved.
        if (project_tree::readFlag (clip, ProjectIds::warpEnabled) && ! clip.hasProperty (ProjectIds::tempoRatio))
            clips.setClipWarp (clipId, true, std::nullopt, project.getClipEffectiveTiming (clipId).effectiveTempoRatio,
                               std::nullopt, std::nullopt);

        clips.setClipEnvelope (clipId, project.getClipEnvelopePoints (clipId));
        clips.resyncClip (clipId);
    }
}

} // namespace quorvalen
