/*
 * Answers a record session from public fields, which the test sets to shape the replies and reads
 * back to see what the session asked for. Some calls feed later answers: playFrom and
 * resetTransportAndSeek move the position that getPositionMs returns, and startCountIn sets the
 * remaining time that isCountInActive judges by. No time passes here, so a test moves the
 * position, runs down the count-in and fills the clock history itself.
 */
#pragma once

#include "engine/SampleClockHistory.h"
#include "recording/InputMonitorSource.h"
#include "recording/RecordSessionHost.h"

#include <map>

namespace quorvalen::test
{

/** A record session's world without an engine: a document of tracks, a
    transport that plays when told (or refuses to), a count-in that ends when
    the test says, fixed latencies. Everything the session asks is noted. */
class FakeRecordSessionHost : public RecordSessionHost
{
public:
    double bpm = 120.0;
    bool projectMetronome = false;
    juce::StringArray trackIds { "t1", "t2", "t3" };
    // One track at full gain, one silent and one at half, kept apart from trackIds: a test that
    // adds a track sets both.
    std::map<juce::String, float> trackGains { { "t1", 1.0f }, { "t2", 0.0f }, { "t3", 0.5f } };
    std::optional<Selection> selection;
    double positionMs = 0.0;
    bool playStarts = true;
    double countInRemainingMs = 0.0;
    double outputLatencyMs = 10.0;
    double pluginLatencyMs = 0.0;
    double outputRateHz = 48000.0;
    OutputDevice outputDevice;
    // playFrom leaves this alone, so a test that needs a start time sets it by hand.
    int64_t playStartTicks = 0;
    int playGeneration = 0;
    SampleClockHistory outputClock;
    InputMonitorSource monitor;
    bool monitorPresent = true;

    // What the session did.
    bool metronomeOn = false;
    bool loopSuspended = false;
    float backingGain = 1.0f;
    bool playing = false;
    int countInBeats = 0;
    int stops = 0;
    // Replaced whole by each setTracksAudible call, so only the latest request can be checked.
    std::vector<TrackAudibility> lastAudibility;

    double getBpm() const override { return bpm; }
    bool isProjectMetronomeEnabled() const override { return projectMetronome; }
    juce::StringArray getTrackIds() const override { return trackIds; }
    bool hasTrack (const juce::String& id) const override { return trackIds.contains (id); }
    float getEffectiveTrackGain (const juce::String& id) const override
    {
        // An id without an entry counts as silent, even if trackIds lists it.
        const auto found = trackGains.find (id);
        return found != trackGains.end() ? found->second : 0.0f;
    }
    std::optional<Selection> getTimelineSelection() const override { return selection; }

    void setMetronomeEnabled (bool enabled) override { metronomeOn = enabled; }
    void setTracksAudible (const std::vector<TrackAudibility>& tracks) override { lastAudibility = tracks; }
    double getPositionMs() const override { return positionMs; }
    void resetTransportAndSeek (double ms) override
    {
        // Ends playback without adding to stops, which counts explicit stop() calls only.
        positionMs = ms;
        playing = false;
    }
    bool playFrom (double ms) override
    {
        // The position moves even when the start is refused; playing and playGeneration then keep
        // their values.
        positionMs = ms;
        if (! playStarts)
            return false;
        playing = true;
        ++playGeneration;
        return true;
    }
    void stop() override
    {
        playing = false;
        ++stops;
    }
    void setTimelineLoopSuspended (bool suspended) override { loopSuspended = suspended; }
    void setBackingGain (float gain) override { backingGain = gain; }
    void startCountIn (int beats) override
    {
        countInBeats = beats;
        // At 120 bpm, 4 beats give 2000 ms. The tempo is read here once, so changing bpm later
        // does not alter a running count-in.
        countInRemainingMs = beats * 60000.0 / bpm;
    }
    void cancelCountIn() override { countInRemainingMs = 0.0; }
    // A test ends the count-in by setting countInRemainingMs to 0; countInBeats still tells how
    // many beats were asked for.
    bool isCountInActive() const override { return countInRemainingMs > 0.0; }
    double getCountInRemainingMs() const override { return countInRemainingMs; }

    double getOutputLatencyMs() const override { return outputLatencyMs; }
    double getPluginLatencyMs() const override { return pluginLatencyMs; }
    OutputDevice getOutputDevice() const override { return outputDevice; }
    double getOutputSampleRateHz() const override { return outputRateHz; }
    int64_t getPlayStartTicks() const override { return playStartTicks; }
    int64_t getPlayStartSamples() const override { return 0; }
    int getPlayGeneration() const override { return playGeneration; }
    const SampleClockHistory* getOutputClockHistory() const override { return &outputClock; }
    InputMonitorSource* getMonitorSource() override { return monitorPresent ? &monitor : nullptr; }
};

} // namespace quorvalen::test
