/*
 * Builds the table through which a hardware control reads and writes the play state, the master
 * volume and the selected track's gain. Each builder returns a name, a value range and two
 * lambdas, one reading the current value and one applying a new one. The lambdas capture
 * `services` by reference and ask the owners at call time, so the table holds no value that could
 * go stale.
 */
#include "app/ControllerControls.h"

#include "core/JobFlags.h"
#include "core/Logger.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/transport/Transport.h"
#include "project/EditHistory.h"
#include "project/ProjectState.h"
#include "project/TrackSync.h"

namespace quorvalen
{
namespace
{
// A button sends 1 pressed and 0 released; a play state above half is playing.
constexpr double playingThreshold = 0.5;

NamedControl playPause (Services& services)
{
    return { "playPause", { 0.0, 1.0 },
             [&services] { return services.transport.isPlaying() ? 1.0 : 0.0; },
             [&services] (double value)
             {
                 // Tested before the mixdown check, so a controller can still pause while a render
                 // runs. Exactly 0.5 counts as play, 0.49 as pause.
                 if (value < playingThreshold)
                 {
                     services.transport.pause();
                 }
                 else if (services.mixdownJob.running.load())
                 {
                     // The offline render owns the arrangement's sources meanwhile.
                     logMessage (logWarn, "midi", "play from a controller rejected — mixdown render is in progress");
                 }
                 else
                 {
                     services.transport.play();
                 }
             } };
}

NamedControl masterVolume (Services& services)
{
    return { "masterVolume", { 0.0, 1.0 },
             [&services] { return (double) services.project.getMasterVolume(); },
             [&services] (double value)
             {
                 // Opened before the setter, so that the change falls inside the undo step.
                 beginControllerEdit (services.project, "Change master volume", "masterVolume");
                 services.project.setMasterVolume ((float) value);
                 // The document keeps the volume and the engine plays it; setting just one would
                 // let the two drift apart.
                 services.engine.setMasterVolume ((float) value);
             } };
}

NamedControl selectedTrackGain (Services& services)
{
    return { "trackGain", { 0.0, maxTrackGain },
             [&services]
             {
                 const auto trackId = services.project.getViewSelectedTrack();
                 // With no selected track the knob reads 0.0, the bottom of its range.
                 return services.project.hasTrack (trackId) ? (double) services.project.getTrackGain (trackId) : 0.0;
             },
             [&services] (double value)
             {
                 // Without a selected track the knob turns nothing.
                 const auto trackId = services.project.getViewSelectedTrack();
                 if (! services.project.hasTrack (trackId))
                     return;
                 // The track id is part of the key, so sweeps on two tracks carry different keys
                 // even though the same knob made them.
                 beginControllerEdit (services.project, "Change track gain", "trackGain:" + trackId);
                 services.project.setTrackGain (trackId, (float) value);
                 // Gets the track id but not the value, so the project must already hold the new
                 // gain.
                 pushTrackClipGains (services, trackId);
             } };
}
} // namespace

NamedControls makeControllerControls (Services& services)
{
    return NamedControls ({ playPause (services), masterVolume (services), selectedTrackGain (services) });
}

} // namespace quorvalen
