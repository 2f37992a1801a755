/*
 * Gives the recorder one interface to five owners: calls about tracks, tempo and selection go to
 * the project, playback to the transport, audibility to the clip player, backing gain to the input
 * monitor, and clicks, latencies and clock readings to the engine. Most methods are plain
 * forwards; the selection, the audibility list and the output device are converted into the host's
 * own types. No result is cached, so each call reads the owner's present state.
 */
#include "app/RecordSessionBinding.h"

#include "engine/AudioEngine.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/transport/Transport.h"
#include "project/ProjectState.h"
#include "recording/InputMonitor.h"

namespace quorvalen
{

// Just binds the references and calls none of the owners. All five must outlive this object.
RecordSessionBinding::RecordSessionBinding (AudioEngine& engineToUse, Transport& transportToUse, ClipPlayer& clipsToUse,
                                            InputMonitor& monitorToUse, ProjectState& projectToUse)
    : engine (engineToUse), transport (transportToUse), clips (clipsToUse), monitor (monitorToUse), project (projectToUse)
{
}

double RecordSessionBinding::getBpm() const { return project.getBpm(); }
bool RecordSessionBinding::isProjectMetronomeEnabled() const { return project.isMetronomeEnabled(); }
juce::StringArray RecordSessionBinding::getTrackIds() const { return project.getTrackIds(); }
bool RecordSessionBinding::hasTrack (const juce::String& trackId) const { return project.hasTrack (trackId); }

float RecordSessionBinding::getEffectiveTrackGain (const juce::String& trackId) const
{
    return project.getEffectiveTrackGain (trackId);
}

std::optional<RecordSessionHost::Selection> RecordSessionBinding::getTimelineSelection() const
{
    const auto selection = project.getTimelineSelection();
    // An empty or reversed range counts as no selection: 2000 to 2000 gives none, 1000 to 3000
    // passes. Written as a negated "greater than", the test also rejects a NaN bound, which `endMs
    // <= startMs` would let through.
    if (! selection || ! (selection->endMs > selection->startMs))
        return std::nullopt;
    return Selection { selection->startMs, selection->endMs };
}

// Switches the engine's click without writing to the project, so `isProjectMetronomeEnabled` still
// reports the document's own setting.
void RecordSessionBinding::setMetronomeEnabled (bool enabled) { engine.setMetronomeEnabled (enabled); }

void RecordSessionBinding::setTracksAudible (const std::vector<TrackAudibility>& tracks)
{
    // The host and the clip player each have their own `TrackAudibility` type, so the entries are
    // copied across in order and handed over in a single call.
    std::vector<ClipPlayer::TrackAudibility> changes;
    changes.reserve (tracks.size());
    for (const auto& track : tracks)
        changes.push_back ({ track.trackId, track.audible });
    clips.setTracksAudible (changes);
}

double RecordSessionBinding::getPositionMs() const { return transport.getPositionMs(); }
void RecordSessionBinding::resetTransportAndSeek (double positionMs) { transport.resetTransportAndSeek (positionMs); }
bool RecordSessionBinding::playFrom (double positionMs) { return transport.playFrom (positionMs); }
void RecordSessionBinding::stop() { transport.stop(); }
void RecordSessionBinding::setTimelineLoopSuspended (bool suspended) { transport.setTimelineLoopSuspended (suspended); }
// The backing level is set on the input monitor, not on the clip player or the tracks' gains.
void RecordSessionBinding::setBackingGain (float gain) { monitor.setBackingGain (gain); }
void RecordSessionBinding::startCountIn (int beats) { engine.startCountIn (beats); }
void RecordSessionBinding::cancelCountIn() { engine.cancelCountIn(); }
bool RecordSessionBinding::isCountInActive() const { return engine.isCountInActive(); }
double RecordSessionBinding::getCountInRemainingMs() const { return engine.getCountInRemainingMs(); }

double RecordSessionBinding::getOutputLatencyMs() const { return engine.getOutputLatencyMs(); }
double RecordSessionBinding::getPluginLatencyMs() const { return engine.getPluginLatencyMs(); }
double RecordSessionBinding::getOutputSampleRateHz() const { return engine.getDeviceSnapshot().currentSampleRate; }
RecordSessionHost::OutputDevice RecordSessionBinding::getOutputDevice() const
{
    // Type and name come from one snapshot, so they describe the same device even if it changes
    // between calls.
    const auto snapshot = engine.getDeviceSnapshot();
    return { snapshot.currentTypeName, snapshot.currentDeviceName };
}

// Ticks, samples and generation are separate loads, so a caller that reads all three does not get
// them as one consistent set.
int64_t RecordSessionBinding::getPlayStartTicks() const { return engine.getMasterClock().playStartTicks.load(); }
int64_t RecordSessionBinding::getPlayStartSamples() const { return engine.getMasterClock().playStartSamples.load(); }
int RecordSessionBinding::getPlayGeneration() const { return engine.getMasterClock().playGeneration.load(); }

const SampleClockHistory* RecordSessionBinding::getOutputClockHistory() const
{
    // Points into the engine's clock and is never null here; the caller must not delete it or keep
    // it beyond the engine's life.
    return &engine.getMasterClock().getClockHistory();
}

// The input monitor keeps ownership of the source; the pointer is valid only while the monitor
// lives.
InputMonitorSource* RecordSessionBinding::getMonitorSource() { return &monitor.getSource(); }

} // namespace quorvalen
