#include "app/ControllerFeedback.h"

#include "midi/MidiInputMonitor.h"
#include "project/ProjectState.h"

namespace quorvalen
{

ControllerFeedback::ControllerFeedback (PlayheadEmitter& emitterToUse, const ProjectState& projectToUse,
                                        MidiInputMonitor& monitorToUse)
    : emitter (emitterToUse), project (projectToUse), monitor (monitorToUse)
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
    monitor.updatePlayLights (tick.playing);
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

} // namespace quorvalen
