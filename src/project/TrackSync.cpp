#include "project/TrackSync.h"

#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "plugins/PluginHost.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "project/ProjectTreeUtils.h"

#include <vector>

namespace quorvalen
{
namespace
{
void setClipGains (ClipPlayer& clips, const juce::ValueTree& track, float gain)
{
    for (const auto& clipId : ProjectState::getTrackClipIds (track))
        clips.setClipGain (clipId, gain);
}
} // namespace

float pushTrackClipGains (Services& services, const juce::String& trackId)
{
    const auto track = services.project.findTrack (trackId);
    const auto gain = services.project.getEffectiveTrackGain (track);
    setClipGains (services.clips, track, gain);
    services.clips.setTrackAudible (trackId, gain > 0.0f);
    return gain;
}

void pushAllClipGains (Services& services)
{
    pushAllClipGains (services.clips, services.project);
}

void pushAllClipGains (ClipPlayer& clips, const ProjectState& project)
{
    // The silent tracks first, then the audible ones, all in one change: the
    // clips of every track that becomes audible prime side by side.
    // Each track read from its node, in document order: no look-up by id.
    std::vector<ClipPlayer::TrackAudibility> silent, audible;
    for (const auto& track : project.getTree())
    {
        if (! track.hasType (ProjectIds::TRACK))
            continue;
        const auto gain = project.getEffectiveTrackGain (track);
        setClipGains (clips, track, gain);
        (gain > 0.0f ? audible : silent).push_back ({ project_tree::readText (track, ProjectIds::id), gain > 0.0f });
    }
    silent.insert (silent.end(), audible.begin(), audible.end());
    clips.setTracksAudible (silent);
}

void pushTrackEffects (Services& services, const juce::String& trackId)
{
    services.engine.setTrackEffects (trackId, services.project.getTrackEffectSettings (trackId), ParameterChange::glide);
}

void pushTrackAutomation (Services& services, const juce::String& trackId)
{
    pushTrackAutomation (services.engine.getArrangementGraph(), services.project, trackId);
}

void pushTrackAutomation (ArrangementGraph& graph, const ProjectState& project, const juce::String& trackId)
{
    pushTrackAutomation (graph, project, trackId, project.findTrack (trackId));
}

void pushTrackAutomation (ArrangementGraph& graph, const ProjectState& project, const juce::String& trackId,
                          const juce::ValueTree& track)
{
    // A track without lanes costs one look-up (nothing to clear is a no-op).
    if (ProjectState::getTrackAutomation (track).isEmpty())
    {
        graph.clearTrackAutomation (trackId);
        return;
    }

    // Lane by lane rather than clearing first: a block rendered between a
    // clear and the new lanes would glide toward the static values and back.
    // A parameter without a stored lane gets no points, which drops its lane.
    for (const auto& paramId : automatableParameterIds())
        pushTrackAutomationLane (graph, project, trackId, paramId);
}

void pushTrackAutomationLane (Services& services, const juce::String& trackId, const juce::String& paramId)
{
    pushTrackAutomationLane (services.engine.getArrangementGraph(), services.project, trackId, paramId);
}

void pushTrackAutomationLane (ArrangementGraph& graph, const ProjectState& project, const juce::String& trackId,
                              const juce::String& paramId)
{
    graph.setTrackAutomation (trackId, paramId, project.getAutomationLanePoints (trackId, paramId));
}

void removeTrackFromEngine (Services& services, const juce::String& trackId, const juce::StringArray& clipIds)
{
    services.clips.removeClips (clipIds);
    services.engine.clearTrackAutomation (trackId);
    services.engine.removeTrackBeatRepeats (trackId);
    services.plugins.removeTrackPluginChain (trackId);
    // A record scratched on the track goes on sounding, on the output.
    services.engine.getScratchDeck().trackRemoved (trackId);
}

void pushLoopRegionToEngine (Services& services)
{
    Transport::LoopRegion region;
    if (const auto selection = services.project.getTimelineSelection(); selection && selection->isValid())
        region = { selection->startMs, selection->endMs, selection->loop };
    services.transport.setTimelineLoop (region);
}

TrackSyncBaseline captureTrackSyncBaseline (const ProjectState& project)
{
    return { project.getTrackIds(), project.getAllClipIds() };
}

int rescaleAutomationForTempo (Services& services, double oldBpm, double newBpm)
{
    return services.project.rescaleAutomationTimes (
        oldBpm, newBpm, [&services] (const juce::String& trackId, const juce::String& paramId, const juce::Array<juce::var>& points)
        { services.engine.setTrackAutomation (trackId, paramId, points); });
}

} // namespace quorvalen
