#include "project/BeatRepeatSync.h"

#include "engine/AudioEngine.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

namespace quorvalen
{
using project_tree::readText;

void syncBeatRepeatsToEngine (AudioEngine& engine, const ProjectState& project)
{
    syncBeatRepeatsToEngine (engine.getArrangementGraph(), project);
}

void syncBeatRepeatsToEngine (ArrangementGraph& graph, const ProjectState& project)
{
    JUCE_ASSERT_MESSAGE_THREAD

    const auto bpm = project.getBpm();
    // An empty list removes the track's schedule, so a track whose last
    // region went stops repeating. Each track is read from its node, in
    // document order: no look-up by id.
    juce::StringArray trackIds;
    for (const auto& track : project.getTree())
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        const auto trackId = readText (track, ProjectIds::id);
        graph.setTrackBeatRepeats (trackId, ProjectState::getBeatRepeats (track), bpm);
        trackIds.add (trackId);
    }
    graph.pruneTrackBeatRepeats (trackIds);
}

} // namespace quorvalen
