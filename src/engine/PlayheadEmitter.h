#pragma once

#include "engine/BusGraph.h"

#include <juce_events/juce_events.h>
#include <functional>
#include <unordered_map>
#include <vector>

namespace quorvalen
{
class AudioEngine;
class PreviewPlayer;
class Replies;

/** The backend's telemetry clock, ticking on the message thread for the
    whole run. Each tick samples the transport, the preview and the meters and
    sends what changed: "PLAYHEAD_UPDATE", "PREVIEW_POSITION" (and
    "PREVIEW_ENDED" + "PREVIEW_STATE" when a preview without a loop plays to
    its end, which the tick also stops), "MASTER_LEVEL" and "TRACK_LEVELS",
    and writes the DEBUG lines "perf.master", "perf.audio" and "perf.tracks".

    Silence costs nothing: a stopped playhead repeats once a second, and each
    level message stops one message after its levels fall to the threshold.
    The high-rate messages reuse one payload object each.

    It owns no audio state and is the only reader of the master peaks, the
    track peaks and the longest callback time, each of which a read resets.
    Thread: message. */
class PlayheadEmitter : private juce::Timer
{
public:
    /** Milliseconds on a monotonic clock. */
    using Clock = std::function<double()>;

    /** A level counts as sound above this (linear). */
    static constexpr float activityThreshold = 1.0e-5f;
    /** A stopped playhead that does not move is repeated this often. */
    static constexpr double stoppedRepeatMs = 1000.0;
    static constexpr double perfLevelsIntervalMs = 250.0;
    static constexpr double perfAudioIntervalMs = 1000.0;

    /** All three must outlive the emitter. The clock is the system's
        high-resolution millisecond counter unless a test steps its own. */
    PlayheadEmitter (AudioEngine& engine, PreviewPlayer& preview, Replies& replies,
                     Clock clock = [] { return juce::Time::getMillisecondCounterHiRes(); });
    ~PlayheadEmitter() override;

    void start (int rateHz);
    void stop();

    /** One tick, as the timer runs it. */
    void tick();

private:
    struct Peaks
    {
        float left = 0.0f, right = 0.0f;
    };

    void timerCallback() override { tick(); }

    void sendPlayhead (bool playing, double rawPositionMs);
    void sendPreview();
    /** The master peaks and their "perf.master" line. */
    void sendMasterLevel (bool playing, double rawPositionMs);
    void logAudioStatistics();
    /** The track peaks, their "perf.tracks" line and "TRACK_LEVELS". */
    void sendTrackLevels (bool playing, double rawPositionMs);

    AudioEngine& engine;
    PreviewPlayer& preview;
    Replies& replies;
    Clock clock;

    juce::var playheadPayload { new juce::DynamicObject() };
    double lastPositionMs = -1.0;
    bool lastPlaying = false;
    double lastStoppedSendMs = 0.0;

    juce::var previewPositionPayload { new juce::DynamicObject() };
    double lastPreviewPositionMs = -1.0;

    juce::var masterLevelPayload { new juce::DynamicObject() };
    bool masterWasActive = false;
    double perfMasterMs = 0.0;
    Peaks perfMasterPeaks;
    double perfAudioMs = 0.0;

    juce::var trackLevelsPayload { new juce::DynamicObject() };
    bool tracksWereActive = false;
    std::vector<TrackLevel> trackLevels;
    double perfTracksMs = 0.0;
    std::unordered_map<juce::String, Peaks> perfTrackPeaks;

    JUCE_DECLARE_NON_COPYABLE (PlayheadEmitter)
};

} // namespace quorvalen
