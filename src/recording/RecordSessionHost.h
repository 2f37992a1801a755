#pragma once

#include <juce_core/juce_core.h>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvalen
{
class InputMonitorSource;
class SampleClockHistory;

/** What a record session needs of the rest of the backend: the arrangement it
    plays as backing, the transport that plays it, the count-in and metronome,
    the output's latency and clock, and the monitored input's source. The
    composition root implements it over the engine, its owners and the open
    document, so that the session itself stays below them. Thread: message. */
class RecordSessionHost
{
public:
    struct Selection
    {
        double startMs = 0.0, endMs = 0.0;
    };

    struct TrackAudibility
    {
        juce::String trackId;
        bool audible = true;
    };

    /** The open output device, as the device layer names it. */
    struct OutputDevice
    {
        juce::String typeName, deviceName;  // empty without one
    };

    virtual ~RecordSessionHost() = default;

    // The document.
    /** The project tempo. */
    virtual double getBpm() const = 0;
    /** The project's own metronome setting, in force while no session is open. */
    virtual bool isProjectMetronomeEnabled() const = 0;
    virtual juce::StringArray getTrackIds() const = 0;
    virtual bool hasTrack (const juce::String& trackId) const = 0;
    /** 0 for a muted track or one silenced by another's solo, else its gain. */
    virtual float getEffectiveTrackGain (const juce::String& trackId) const = 0;
    /** Present when the stored selection is valid (start before end). */
    virtual std::optional<Selection> getTimelineSelection() const = 0;

    // Playback.
    virtual void setMetronomeEnabled (bool enabled) = 0;
    /** Tracks made audible or silent, in the order given, sharing one prime deadline. */
    virtual void setTracksAudible (const std::vector<TrackAudibility>& tracks) = 0;
    virtual double getPositionMs() const = 0;
    /** Cancels any fade, closes the gate and moves the playhead, without playing. */
    virtual void resetTransportAndSeek (double positionMs) = 0;
    /** The same, then play: false when playback could not start. */
    virtual bool playFrom (double positionMs) = 0;
    virtual void stop() = 0;
    virtual void setTimelineLoopSuspended (bool suspended) = 0;
    /** The level of the whole arrangement under the take, 0..1. */
    virtual void setBackingGain (float gain) = 0;
    virtual void startCountIn (int beats) = 0;
    virtual void cancelCountIn() = 0;
    virtual bool isCountInActive() const = 0;
    virtual double getCountInRemainingMs() const = 0;

    // The output side of the round trip.
    /** The output device's latency plus any allowance for its kind; 0 without one. */
    virtual double getOutputLatencyMs() const = 0;
    virtual double getPluginLatencyMs() const = 0;
    /** The output device's rate; 0 without one. */
    virtual double getOutputSampleRateHz() const = 0;
    virtual OutputDevice getOutputDevice() const = 0;
    /** Ticks of the first block rendered after the latest play; 0 until then. */
    virtual int64_t getPlayStartTicks() const = 0;
    /** That block's start in the samples the output clock's history counts. */
    virtual int64_t getPlayStartSamples() const = 0;
    /** Counts the starts of playback. */
    virtual int getPlayGeneration() const = 0;
    /** The output clock's (samples, ticks) pairs; null without one. */
    virtual const SampleClockHistory* getOutputClockHistory() const = 0;
    /** The source that plays the monitored input on the output; null without one. */
    virtual InputMonitorSource* getMonitorSource() = 0;
};

} // namespace quorvalen
