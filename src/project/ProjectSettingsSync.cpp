/*
 * Reads the stored send-effect settings from the document and sets them on the arrangement graph;
 * the overloads that take the whole engine only fetch its graph and forward to the ones that do
 * the work.
 */
#include "project/ProjectSettingsSync.h"

#include "engine/AudioEngine.h"
#include "engine/SendEffects.h"
#include "project/ProjectState.h"

namespace quorvalen
{
void pushReverbToEngine (AudioEngine& engine, const ProjectState& project, ParameterChange change)
{
    pushReverbToEngine (engine.getArrangementGraph(), project, change);
}

void pushReverbToEngine (ArrangementGraph& graph, const ProjectState& project, ParameterChange change)
{
    graph.setReverbParameters (project.getReverbSize(), project.getReverbDecay(), project.getReverbTone(),
                               project.getReverbMix(), change);
}

void pushDelayToEngine (AudioEngine& engine, const ProjectState& project, ParameterChange change)
{
    pushDelayToEngine (engine.getArrangementGraph(), project, change);
}

void pushDelayToEngine (ArrangementGraph& graph, const ProjectState& project, ParameterChange change)
{
    // The graph takes a time, not a note value, so a caller that changes the tempo must store it
    // before calling this.
    graph.setDelayParameters (delayTimeMsForNoteValue (project.getDelayNoteValue(), project.getBpm()),
                              project.getDelayFeedback(), project.getDelayTone(), project.getDelayMix(), change);
}

} // namespace quorvalen
