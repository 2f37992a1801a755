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
    its end, which the tick also stops), "SCRATCH_SESSION_STATE", "MASTER_LEVEL" and "TRACK_LEVELS",
    and writes the DEBUG lines "perf.master", "perf.audio" and "perf.tracks".

    Silence costs nothing: a stopped playhead repeats once a second, and each
    level message stops one message after its levels fall to the threshold.
    The high-rate messages reuse one payload object each.

    It owns no audio state and is the only reader of the master peaks, the
    track peaks and the longest callback time, each of which a read resets;
    whatever else follows the engine (a controller's lights and meters)
    listens to its ticks instead of reading them too. Thread: message. */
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
    /** The scratch state goes out at half the tick rate. */
    static constexpr int scratchTicksPerState = 2;

    /** What one tick saw, as it reported it. */
    struct Tick
    {
        bool playing = false;
        /** Where the frontend is told the playhead is (what is heard while
            playing); the place to look for a marker under the playhead. */
        double positionMs = 0.0;
        float masterPeakLeft = 0.0f, masterPeakRight = 0.0f;
        /** Every track's peaks since the previous tick. */
        const std::vector<TrackLevel>& trackLevels;
    };

    /** Told of every tick, after the telemetry went out. Thread: message. */
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void playheadTicked (const Tick& tick) = 0;
    };

    /** Both must outlive the emitter. The clock is the system's
        high-resolution millisecond counter unless a test steps its own. */
    PlayheadEmitter (AudioEngine& engine, PreviewPlayer& preview,
                     Clock clock = [] { return juce::Time::getMillisecondCounterHiRes(); });
    ~PlayheadEmitter() override;

    /** Where the telemetry goes, from the next tick on; it must outlive the
        ticks. Until then the ticks send nothing, their listeners still hear them. */
    void sendTo (Replies& replies);
    void start (int rateHz);
    /** Ends the ticks and forgets where they went. */
    void stop();

    /** One tick, as the timer runs it. */
    void tick();

    /** A listener may remove itself, or another, while it is told of a tick. */
    void addListener (Listener* listener);
    void removeListener (Listener* listener);

private:
    struct Peaks
    {
        float left = 0.0f, right = 0.0f;
    };

    void timerCallback() override { tick(); }
    /** To the frontend, once sendTo named where. */
    void send (const juce::String& type, const juce::var& payload);

    /** The position reported, sent when it changed or is due again. */
    double sendPlayhead (bool playing, double rawPositionMs);
    void sendPreview();
    /** "SCRATCH_SESSION_STATE" every second tick while a session moves or
        changed, and on the tick its playback ended (a replay's end is news
        even when status and crossfader stay); a recording that finished goes
        out first as "SCRATCH_PATTERN_RECORDED" (sendScratchSessionSnapshot). */
    void sendScratchState (bool playbackEnded);
    /** The master peaks and their "perf.master" line. */
    Peaks sendMasterLevel (bool playing, double rawPositionMs);
    void logAudioStatistics();
    /** The track peaks, their "perf.tracks" line and "TRACK_LEVELS". */
    void sendTrackLevels (bool playing, double rawPositionMs);

    AudioEngine& engine;
    PreviewPlayer& preview;
    Replies* replies = nullptr;
    Clock clock;
    juce::ListenerList<Listener> listeners;

    juce::var playheadPayload { new juce::DynamicObject() };
    double lastPositionMs = -1.0;
    bool lastPlaying = false;
    double lastStoppedSendMs = 0.0;

    juce::var previewPositionPayload { new juce::DynamicObject() };
    double lastPreviewPositionMs = -1.0;

    int scratchTicks = 0;
    juce::String lastScratchStatus;
    double lastScratchCrossfader = -1.0;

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
