#pragma once

#include "recording/RecordSessionHost.h"

namespace quorvalen
{
class AudioEngine;
class ClipPlayer;
class InputMonitor;
class ProjectState;
class Transport;

/** The record session's view of the backend: the open document's tracks,
    tempo and selection, the transport and the clip player that play the
    backing, and the engine's clicks, latencies and output clock. The owners
    outlive it. Thread: message. */
class RecordSessionBinding final : public RecordSessionHost
{
public:
    RecordSessionBinding (AudioEngine& engine, Transport& transport, ClipPlayer& clips, InputMonitor& monitor,
                          ProjectState& project);

    double getBpm() const override;
    bool isProjectMetronomeEnabled() const override;
    juce::StringArray getTrackIds() const override;
    bool hasTrack (const juce::String& trackId) const override;
    float getEffectiveTrackGain (const juce::String& trackId) const override;
    std::optional<Selection> getTimelineSelection() const override;

    void setMetronomeEnabled (bool enabled) override;
    void setTracksAudible (const std::vector<TrackAudibility>& tracks) override;
    double getPositionMs() const override;
    void resetTransportAndSeek (double positionMs) override;
    bool playFrom (double positionMs) override;
    void stop() override;
    void setTimelineLoopSuspended (bool suspended) override;
    void setBackingGain (float gain) override;
    void startCountIn (int beats) override;
    void cancelCountIn() override;
    bool isCountInActive() const override;
    double getCountInRemainingMs() const override;

    double getOutputLatencyMs() const override;
    double getPluginLatencyMs() const override;
    double getOutputSampleRateHz() const override;
    OutputDevice getOutputDevice() const override;
    int64_t getPlayStartTicks() const override;
    int64_t getPlayStartSamples() const override;
    int getPlayGeneration() const override;
    const SampleClockHistory* getOutputClockHistory() const override;
    InputMonitorSource* getMonitorSource() override;

private:
    AudioEngine& engine;
    Transport& transport;
    ClipPlayer& clips;
    InputMonitor& monitor;
    ProjectState& project;
};

} // namespace quorvalen
