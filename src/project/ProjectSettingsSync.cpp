#include "project/ProjectSettingsSync.h"

#include "engine/AudioEngine.h"
#include "engine/SendEffects.h"
#include "project/ProjectState.h"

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

} // namespace quorvalen
