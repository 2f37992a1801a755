#include "app/ControllerFeedback.h"

#include "midi/MidiInputMonitor.h"
#include "project/ProjectState.h"
#include "scratch/ScratchSessionController.h"

namespace quorvalen
{

ControllerFeedback::ControllerFeedback (PlayheadEmitter& emitterToUse, const ProjectState& projectToUse,
                                        const ScratchSessionController& scratchToUse, MidiInputMonitor& monitorToUse)
    : emitter (emitterToUse), project (projectToUse), scratch (scratchToUse), monitor (monitorToUse)
{
    emitter.addListener (this);
}

ControllerFeedback::~ControllerFeedback()
{
    emitter.removeListener (this);
}

void ControllerFeedback::playheadTicked (const PlayheadEmitter::Tick& tick)
{
    if (monitor.getInputs().empty())
        return;
    monitor.updatePlayLights (playLightOn (tick));
    monitor.updateMarkerLights (project.hasMarkerNear (tick.positionMs, cueToleranceMs), project.getMarkerCount());

    // Both decks' meters show the selected track; a track that sent no level this tick reads silent.
    const auto selected = project.getViewSelectedTrack();
    float left = 0.0f, right = 0.0f;
    for (const auto& level : tick.trackLevels)
        if (level.trackId == selected)
        {
            left = level.peakL;
            right = level.peakR;
        }
    monitor.updateChannelMeters (left, right, tick.playing && selected.isNotEmpty());
}

bool ControllerFeedback::playLightOn (const PlayheadEmitter::Tick& tick) const
{
    // The tick has polled the session's playback end already, so a session
    // that just stopped reads stopped here.
    if (const auto session = scratch.report())
        return session->status == ScratchStatus::playing || session->status == ScratchStatus::recording;
    return tick.playing;
}

} // namespace quorvalen
