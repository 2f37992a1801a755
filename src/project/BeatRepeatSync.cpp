#include "project/BeatRepeatSync.h"

#include "engine/AudioEngine.h"
#include "project/ProjectState.h"

namespace quorvalen
{

void syncBeatRepeatsToEngine (AudioEngine& engine, const ProjectState& project)
{
    syncBeatRepeatsToEngine (engine.getArrangementGraph(), project);
}

void syncBeatRepeatsToEngine (ArrangementGraph& graph, const ProjectState& project)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto trackIds = project.getTrackIds();
    const auto bpm = project.getBpm();
    // An empty list removes the track's schedule, so a track whose last
    // region went stops repeating.
    for (const auto& trackId : trackIds)
        graph.setTrackBeatRepeats (trackId, project.getBeatRepeats (trackId), bpm);
    graph.pruneTrackBeatRepeats (trackIds);
}

} // namespace quorvalen
