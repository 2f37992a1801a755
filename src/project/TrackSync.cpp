#include "project/TrackSync.h"

#include "core/Logger.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "library/PlaybackFile.h"
#include "plugins/PluginHost.h"
#include "project/ClipEngineSync.h"
#include "project/ProjectState.h"

namespace quorvalen
{
namespace
{
void setClipGains (Services& services, const juce::String& trackId, float gain)
{
    for (const auto& clipId : services.project.getTrackClipIds (trackId))
        services.clips.setClipGain (clipId, gain);
}
} // namespace

void reopenClip (Services& services, const juce::String& clipId)
{
    auto& project = services.project;
    const auto filePath = project.getClipFilePath (clipId);
    if (filePath.isEmpty())
    {
        logMessage (logWarn, "project", "clip '" + clipId + "' has no file to play");
        return;
    }

    const juce::File playFile (resolvePlaybackFile (filePath, project, services.decodedCache));
    juce::String error;
    if (! rebuildEngineClip (services.clips, project, clipId, playFile, error))
        logMessage (logWarn, "project", "clip '" + clipId + "' not reopened: " + error);
}

float pushTrackClipGains (Services& services, const juce::String& trackId)
{
    const auto gain = services.project.getEffectiveTrackGain (trackId);
    setClipGains (services, trackId, gain);
    services.clips.setTrackAudible (trackId, gain > 0.0f);
    return gain;
}

void pushAllClipGains (Services& services)
{
    juce::StringArray audible;
    for (const auto& trackId : services.project.getTrackIds())
    {
        const auto gain = services.project.getEffectiveTrackGain (trackId);
        setClipGains (services, trackId, gain);
        if (gain > 0.0f)
            audible.add (trackId);
        else
            services.clips.setTrackAudible (trackId, false);
    }

    for (const auto& trackId : audible)
        services.clips.setTrackAudible (trackId, true);
}

void pushTrackEffects (Services& services, const juce::String& trackId)
{
    services.engine.setTrackEffects (trackId, services.project.getTrackEffectSettings (trackId), ParameterChange::glide);
}

void pushTrackAutomation (Services& services, const juce::String& trackId)
{
    // A track without lanes costs one look-up (nothing to clear is a no-op).
    if (services.project.getTrackAutomation (trackId).isEmpty())
    {
        services.engine.clearTrackAutomation (trackId);
        return;
    }

    // Lane by lane rather than clearing first: a block rendered between a
    // clear and the new lanes would glide toward the static values and back.
    // A parameter without a stored lane gets no points, which drops its lane.
    for (const auto& paramId : automatableParameterIds())
        pushTrackAutomationLane (services, trackId, paramId);
}

void pushTrackAutomationLane (Services& services, const juce::String& trackId, const juce::String& paramId)
{
    services.engine.setTrackAutomation (trackId, paramId, services.project.getAutomationLanePoints (trackId, paramId));
}

void removeTrackFromEngine (Services& services, const juce::String& trackId, const juce::StringArray& clipIds)
{
    for (const auto& clipId : clipIds)
        services.clips.removeClip (clipId);
    services.engine.clearTrackAutomation (trackId);
    services.engine.removeTrackBeatRepeats (trackId);
    services.plugins.removeTrackPluginChain (trackId);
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

void bringTracksInStep (Services& services, const TrackSyncBaseline& before)
{
    JUCE_ASSERT_MESSAGE_THREAD

    auto& project = services.project;
    const auto clipIdsNow = project.getAllClipIds();
    for (const auto& clipId : before.clipIds)
        if (! clipIdsNow.contains (clipId))
            services.clips.removeClip (clipId);

    const auto trackIdsNow = project.getTrackIds();
    for (const auto& trackId : before.trackIds)
        if (! trackIdsNow.contains (trackId))
            removeTrackFromEngine (services, trackId, {});

    // Settings before clips: a reopened clip's track runtime starts with them.
    for (const auto& trackId : trackIdsNow)
    {
        pushTrackEffects (services, trackId);
        pushTrackAutomation (services, trackId);
        for (const auto& clipId : project.getTrackClipIds (trackId))
            if (! services.clips.hasClip (clipId))
                reopenClip (services, clipId);
    }

    pushAllClipGains (services);
}

int rescaleAutomationForTempo (Services& services, double oldBpm, double newBpm)
{
    return services.project.rescaleAutomationTimes (
        oldBpm, newBpm, [&services] (const juce::String& trackId, const juce::String& paramId, const juce::Array<juce::var>& points)
        { services.engine.setTrackAutomation (trackId, paramId, points); });
}

} // namespace quorvalen
