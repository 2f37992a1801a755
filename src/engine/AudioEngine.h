#pragma once

#include "engine/AudioDeviceSnapshot.h"
#include "engine/BeatRepeatRegion.h"
#include "engine/BusGraph.h"
#include "engine/CalibrationClickSource.h"
#include "engine/DeviceCallbackGuard.h"
#include "engine/MasterClockSource.h"
#include "engine/MeteringSource.h"
#include "engine/MetronomeClick.h"
#include "engine/OutputMixer.h"
#include "engine/PlaybackActivity.h"
#include "engine/PluginPlayHead.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace juce
{
class PluginDescription;
}

namespace quorvalen
{
class PluginCatalogue;
class ProjectState;
class WarpStretcher;
struct EngineClip;
struct PluginSlotSpec;
struct PluginSlotRecord;

/** The one engine object: the output device, the output chain (callback guard
    → metering → mixer → the engine's sources, the master clock among them
    pulling the track graph), the clicks and the engine-wide settings. Owned
    by the backend body for the process's life; request handlers, timers and
    posted completions reach it by reference.

    Every public operation runs on the message thread unless its note says
    otherwise. The audio thread touches only the output chain, which reads
    atomics and objects published complete.

    Track automation and beat-repeat schedules reach the audio thread through
    the graph's render snapshots. A replaced or removed one is handed to the
    graph, which frees it once no block can still reach it: the graph and the
    mixer collect after each edit and on the engine's reclaim timer, and
    shutdown frees everything.

    Operations of the clips, transport, preview, plugin hosting and scratch
    are declared here so that their subsystems fill
    them in; a declaration without a body is not called yet. */
class AudioEngine
{
public:
    static constexpr int deviceWatchdogIntervalMs = 500;
    static constexpr int watchdogStalledTicksBeforeRestart = 3;  // the 4th frozen tick restarts
    static constexpr int watchdogMaxRestartAttempts = 3;
    static constexpr double bluetoothAllowanceMs = 250.0;
    static constexpr double handsFreeAllowanceMs = 400.0;
    static constexpr int readAheadStopTimeoutMs = 1000;
    /** How often the graph and the mixer free what no block can still reach. */
    static constexpr int reclaimIntervalMs = 100;

    AudioEngine();
    ~AudioEngine();

    //==============================================================================
    // Lifecycle.

    /** Registers the audio formats, starts the read-ahead thread and connects
        the engine's sources to the output chain; the device opens separately. */
    void initialiseGraph();

    /** Stops the timers, removes the callback and the listener, disconnects the
        sources, closes the device and stops the read-ahead thread. Safe to call
        more than once; the destructor calls it again. */
    void shutdown();

    //==============================================================================
    // Output devices.

    /** The start-up open: the preferred type and name when both are given (and
        openable), else the system default. `fellBackOut` receives whether the
        default was used instead. Returns an error text, empty on success; the
        caller logs it and the backend runs without a device. */
    juce::String openOutputDevice (const juce::String& typeName, const juce::String& deviceName,
                                   bool* fellBackOut = nullptr);
    juce::String openPreferredOrDefaultDevice (const juce::String& typeName, const juce::String& deviceName,
                                               bool& fellBack);
    juce::String openDefaultOutputDevice();

    /** Switches to a named output, rolling back to the previous one on failure;
        two empty names choose the system default. */
    juce::String setOutputDevice (const juce::String& typeName, const juce::String& deviceName);

    /** "AUDIO_DEVICE_SELECT": a switch that also finishes the first open when the
        backend started without a device. */
    juce::String selectOutputDevice (const juce::String& typeName, const juce::String& deviceName);

    void refreshDeviceSnapshot (bool rescan);
    /** Lets every device type scan again, then follows what the scan found: a
        vanished output falls back to the default and a returned preferred
        output is restored (on Linux nothing else announces JACK clients or ALSA
        cards coming and going). */
    void rescanDevices();
    AudioDeviceSnapshot getDeviceSnapshot() const { return deviceSnapshot; }
    /** The fall-back is reported once; a device list request clears it. */
    void clearFellBackToDefault() noexcept { deviceSnapshot.fellBackToDefault = false; }
    bool hasScannedDevices() const noexcept { return devicesScanned; }

    /** Called for every change broadcast of the device manager. */
    void handleDeviceListChanged();
    /** The watchdog tick (every 500 ms from the first open on). */
    void checkAudioCallbackWatchdog();

    /** True while an output device is open ("ENGINE_AUDIO_STATUS" "ready"). A
        device that stopped under the engine (a JACK server that went away)
        counts as none. */
    bool isDeviceReady() const;

    static bool isBluetoothOutputName (const juce::String& outputName);
    /** 400 ms for a hands-free Bluetooth name, 250 ms for another Bluetooth
        name, else 0: such outputs buffer far more than they report. */
    static double bluetoothAllowanceMsForName (const juce::String& outputName);
    /** The Bluetooth allowance for the current output's name, in ms. */
    double bluetoothExtraLatencyMs() const;
    /** The device's output latency plus the Bluetooth allowance; 0 without a device. */
    double getOutputLatencyMs() const;

    void setKeepAwake (bool shouldKeepAwake);
    bool isKeepAwake() const noexcept { return activity.keepAwake.load (std::memory_order_relaxed); }

    /** Called after every change of the device list or of the open device;
        the backend broadcasts "AUDIO_DEVICES_LIST" when the list changed. */
    std::function<void()> onDevicesChanged;
    /** Called when isDeviceReady() changed outside a request (a device lost or
        recovered under the engine), so "ENGINE_AUDIO_STATUS" can be pushed. */
    std::function<void()> onAudioStatusChanged;

    //==============================================================================
    // Master settings: single stores that the audio thread picks up at its next block.

    /** Clamped to 0..1 (not a number: 0); the block ramps to it. */
    void setMasterVolume (float volume);
    /** The metronome takes any tempo (one not above 0 renders no clicks); the
        plugin play head keeps its last positive tempo. */
    void setBpm (double bpm);
    void setMetronomeEnabled (bool enabled);
    /** The master glue on the track mix: 0..1; not finite or below 0 counts
        as 0. `immediate` skips the glide. */
    void setMixGlueAmount (float amount, bool immediate);
    /** The limiter at the end of the output; without `immediate` it crossfades over 5 ms. */
    void setSafetyLimiterEnabled (bool enabled, bool immediate);
    /** The recorder's backing level, clamped to 0..1. */
    void setBackingGain (float gain);
    void setReverbParameters (float size, float decay, float tone, float mix, bool immediate);
    /** A new delay time applies at once while the transport is stopped; while
        it plays, the running delay keeps its length until the next reset. */
    void setDelayParameters (double delayMs, float feedback, float tone, float mix, bool immediate);

    float getMixGlueTarget() const noexcept { return masterClock.getMixGlueTarget(); }
    bool isSafetyLimiterTargetEnabled() const noexcept { return metering.isSafetyLimiterEnabled(); }

    // Track-effect setters, forwarded unchanged to the bus graph (which stores,
    // clamps and pushes them).
    void setTrackTone (const juce::String& trackId, float bassDb, float midDb, float trebleDb, float filter, bool immediate);
    void setTrackLeveler (const juce::String& trackId, float amount, bool immediate);
    void setTrackPunch (const juce::String& trackId, float amount, bool immediate);
    void setTrackSaturation (const juce::String& trackId, float drive, float mix, bool immediate);
    void setTrackBitCrusher (const juce::String& trackId, float rate, int bits, float boost, float mix, bool immediate);
    void setTrackSends (const juce::String& trackId, float reverbSend, float delaySend);
    void setTrackPan (const juce::String& trackId, float pan);
    void removeTrackPluginChain (const juce::String& trackId);

    //==============================================================================
    // Clock, metering and clicks.

    /** Transport position in ms; 0 before any device has run. */
    double getPositionMs() const;
    bool isPlaying() const;
    /** Each master peak since the previous call, taken atomically. */
    void takeMasterPeaks (float& peakL, float& peakR);
    /** One entry per track in the graph; each peak since the previous call, taken. */
    void getTrackLevels (std::vector<TrackLevel>& levels);

    /** A count-in of `beats` at the metronome tempo and the device rate; nothing
        (0 samples) when any of them is not above 0. Clicks sound only while the
        metronome is enabled; the transport need not run. */
    void startCountIn (int beats);
    void cancelCountIn();
    bool isCountInActive() const;
    double getCountInRemainingMs() const;

    /** count clamped to 1..16, gain to 0..1. */
    void startCalibrationClicks (int count, double intervalMs, float gain);
    void stopCalibrationClicks();
    bool isCalibrationClickRunning() const;
    int getCalibrationClickCount() const;
    /** High-resolution ticks of click 0..15; 0 for any other index. */
    juce::int64 getCalibrationClickTime (int index) const;

    //==============================================================================
    // Track automation.

    /** Replaces one lane of the track's automation ({timeMs, value} objects)
        by publishing a whole new object. Fewer than two usable points remove
        the lane; a lane that goes away returns its parameter to the track's
        static value. An empty id or an unknown parameter name does nothing. */
    void setTrackAutomation (const juce::String& trackId, const juce::String& parameterName, const juce::Array<juce::var>& points);
    /** Removes every lane of the track; each parameter returns to its static value. */
    void clearTrackAutomation (const juce::String& trackId);

    //==============================================================================
    // Clip sources and clip parameters.
    bool addClip (const juce::String& trackId, const juce::String& clipId, const juce::File& file, double positionMs,
                  double inMs, double durationMs, float gain, juce::String& error);
    bool addClipWithReader (const juce::String& trackId, const juce::String& clipId,
                            std::unique_ptr<juce::AudioFormatReader> reader, const juce::File& file, double positionMs,
                            double inMs, double durationMs, float gain, juce::String& error);
    /** A reader owned by the caller, or null when the file does not exist or no
        registered format reads it. Thread: any (the format list is fixed after
        initialiseGraph). */
    std::unique_ptr<juce::AudioFormatReader> createReaderFor (const juce::File& file);
    void moveClipToTrack (const juce::String& clipId, const juce::String& trackId);
    void removeClip (const juce::String& clipId);
    void setClipGain (const juce::String& clipId, float gain);
    double getClipSourceLengthMs (const juce::String& clipId) const;
    void openPlayGate();
    void resyncPendingClips();
    void prefetchTrack (const juce::String& trackId, bool audible);
    void prefetchTracks (const std::vector<std::pair<juce::String, bool>>& tracks);
    bool isTrackAudible (const juce::String& trackId) const;
    void trackBypassTick();

    bool setClipPosition (const juce::String& clipId, double positionMs);
    bool setClipTrim (const juce::String& clipId, double positionMs, double inMs, double durationMs);
    bool setClipEnvelope (const juce::String& clipId, const juce::Array<juce::var>& points);
    bool setClipReversed (const juce::String& clipId, bool reversed);
    bool setClipWarp (const juce::String& clipId, std::optional<bool> enabled, const std::optional<juce::String>& mode,
                      const std::optional<double>& tempoRatio, const std::optional<double>& semitones,
                      const std::optional<double>& cents);
    bool setClipBackspin (const juce::String& clipId, double seconds, double speed, double curve);
    bool setClipBrake (const juce::String& clipId, double seconds, double curve);
    bool setClipTransitionFades (const juce::String& clipId, bool hasFadeIn, double fadeInStartMs, double fadeInEndMs,
                                 bool hasFadeOut, double fadeOutStartMs, double fadeOutEndMs, int fadeInShape,
                                 int fadeOutShape);
    bool isClipWarpable (const juce::String& clipId) const;
    void resyncClip (const juce::String& clipId);

    /** Defaults for stops that name no length: the seconds not below 0, speed
        2..12, curve 1..4. */
    void setBackspinDefaults (double seconds, double speed, double curve);
    void setBrakeDefaults (double seconds, double curve);
    double getBackspinDefaultSeconds() const noexcept { return backspinDefaultSeconds; }
    double getBackspinDefaultSpeed() const noexcept { return backspinDefaultSpeed; }
    double getBackspinDefaultCurve() const noexcept { return backspinDefaultCurve; }
    double getBrakeDefaultSeconds() const noexcept { return brakeDefaultSeconds; }
    double getBrakeDefaultCurve() const noexcept { return brakeDefaultCurve; }

    //==============================================================================
    // Transport.
    void play();
    void pause();
    void stop();
    bool playFrom (double positionMs);
    void resetTransportAndSeek (double positionMs);
    void finishTransportFade();
    void setPositionMs (double positionMs, bool resetEffects);
    void applyPositionMs (double positionMs, bool resetEffects);
    void scrub (double positionMs, double deltaMs);
    bool primeClipSources (int budgetMs);
    void prewarmAfterSeek();
    void setTimelineLoop (double startMs, double endMs, bool enabled);
    void setTimelineLoopSuspended (bool suspended);
    void updateTimelineLoopTimer();
    void timelineLoopTick();
    /** Republishes the graph, then frees retired automation, schedules and
        whatever else the graph and the mixer retired that no block can still
        reach; the transport may play. The reclaim timer does the same. */
    void reclaimRetiredState();
    void logWarpPressure();

    //==============================================================================
    // Preview player.
    bool loadPreview (const juce::File& file, double inMs, double durationMs, juce::String* error,
                      std::optional<bool> warpEnabled, const std::optional<juce::String>& warpMode,
                      const std::optional<double>& tempoRatio, const std::optional<double>& semitones,
                      const std::optional<double>& cents);
    void unloadPreview();
    void playPreview();
    void pausePreview();
    void stopPreview();
    void seekPreview (double positionMs);
    void setPreviewLoop (double startMs, double endMs, bool enabled);
    void previewLoopTick();
    void setPreviewWarp (std::optional<bool> warpEnabled, std::optional<juce::String> warpMode,
                         const std::optional<double>& tempoRatio, const std::optional<double>& semitones,
                         const std::optional<double>& cents);
    void setPreviewEnvelope (const juce::var& points);
    void setPreviewReversed (bool reversed);
    void setPreviewBrake (double seconds, double curve);
    void setPreviewBackspin (double seconds, double speed, double curve);
    void setPreviewMetronomeEnabled (bool enabled);
    void setPreviewMetronomeGrid (double bpm, double beatAnchorSec);
    void syncPreviewMetronomeTiming();
    std::unique_ptr<WarpStretcher> makeWarpStretcher (int channels, double sampleRate, int maximumBlockSize,
                                                      const juce::String& mode, const std::optional<double>& tempoRatio,
                                                      const std::optional<double>& semitones,
                                                      const std::optional<double>& cents);
    void rebuildPreviewReadAhead();
    void reclaimPreviewRetired();
    void releasePreviewReader (const juce::File& file);
    double getPreviewPositionMs() const;
    double getPreviewDurationMs() const;
    int getPreviewGeneration() const;
    bool isPreviewLoaded() const;
    bool isPreviewPlaying() const;
    bool hasPreviewStreamFinished() const;

    //==============================================================================
    // Beat repeat.

    /** Keeps the regions and tempo and publishes their schedule at the device
        rate (44100 Hz before any device); no regions remove the track's. */
    void setTrackBeatRepeats (const juce::String& trackId, const std::vector<BeatRepeatRegion>& regions, double bpm);
    void removeTrackBeatRepeats (const juce::String& trackId);
    /** Removes the beat repeats of every track not named (exact match). */
    void pruneTrackBeatRepeats (const juce::StringArray& keepTrackIds);
    /** Rebuilds every track's schedule for the current device rate. */
    void rebuildBeatRepeatSchedules();

    //==============================================================================
    // Plugin hosting.
    /** The catalogue of known plugins, created on first use. */
    PluginCatalogue& getPluginCatalogue();
    std::vector<PluginSlotRecord> getTrackPluginSlots (const juce::String& trackId) const;
    juce::String getPluginSlotState (const juce::String& trackId, const juce::String& slotId) const;
    void restoreTrackPlugins (const juce::String& trackId, const std::vector<PluginSlotSpec>& slots);
    juce::String addTrackPlugin (const juce::String& trackId, const juce::PluginDescription& description,
                                 const juce::MemoryBlock& initialState, bool bypassed, juce::String& error);
    bool removePlugin (const juce::String& trackId, const juce::String& slotId);
    bool movePlugin (const juce::String& trackId, const juce::String& slotId, int newIndex);
    bool setPluginBypassed (const juce::String& trackId, const juce::String& slotId, bool bypassed);
    juce::var getPluginSlotInfo (const juce::String& trackId, const juce::String& slotId) const;
    bool openPluginEditor (const juce::String& trackId, const juce::String& slotId, const juce::String& title);
    void closePluginEditor (const juce::String& slotId);
    /** The graph's total plugin delay compensation in ms; 0 without plugins. */
    double getPluginLatencyMs() const;

    //==============================================================================
    // Scratch. The one-line forwards to the session controller (sessions,
    // preparation, backing, MIDI jog and crossfader, recorded patterns, pattern
    // replay) are declared with the controller, whose types they take.

    /** 0 off, 1 medium, 2 high; other values are ignored. */
    void setScratchRealism (int level);
    int getScratchRealism() const noexcept { return scratchRealism.load (std::memory_order_relaxed); }
    bool pollScratchPlaybackEnd();
    void resetScratch();
    void applyClipScratchPattern (const juce::String& clipId, ProjectState& project);
    void clearClipScratchPattern (const juce::String& clipId);

    //==============================================================================
    // Access for offline pulls, benchmarks and diagnostics.

    /** The head of the output chain. Pulled by the device callback; a test or
        benchmark may prepare and pull it directly while no device runs. */
    juce::AudioSource& getOutputSource() noexcept { return metering; }
    /** The callback registered with the device manager. */
    juce::AudioIODeviceCallback& getDeviceCallback() noexcept { return callbackGuard; }
    const MasterClockSource& getMasterClock() const noexcept { return masterClock; }
    /** Its position, gate and scrub requests are the transport's to write;
        tests and benchmarks drive them here. */
    MasterClockSource& getMasterClock() noexcept { return masterClock; }
    /** The track graph the master clock pulls; the clip code adds its sources
        here, and tests and benchmarks add their own. */
    BusGraph& getGraph() noexcept { return graph; }
    /** The flags the transport shares with the audio thread. Tests and
        benchmarks that run the clock without the transport set transportRunning here. */
    PlaybackActivity& getPlaybackActivity() noexcept { return activity; }
    /** Objects the graph and the mixer retired (automation and schedules among
        them) that a block might still reach. */
    size_t getRetiredObjectCount() const { return graph.getRetiredCount() + mixer.getRetiredCount(); }
    /** Non-finite samples the output replaced with silence since start-up. Thread: any. */
    uint64_t getNonFiniteOutputSampleCount() const noexcept { return metering.getNonFiniteSampleCount(); }
    /** The thread of the latest device block (null before any). Thread: any. */
    juce::Thread::ThreadID getAudioCallbackThreadId() const noexcept { return callbackGuard.getCallbackThreadId(); }
    /** Basic formats (WAV, AIFF, FLAC, Ogg Vorbis, MP3) once the graph is
        initialised; the list never changes afterwards, so pool threads may read. */
    juce::AudioFormatManager& getFormatManager() noexcept { return formatManager; }

private:
    class DeviceWatchdogTimer : public juce::Timer
    {
    public:
        explicit DeviceWatchdogTimer (AudioEngine& owner) : engine (owner) {}
        void timerCallback() override { engine.checkAudioCallbackWatchdog(); }

    private:
        AudioEngine& engine;
    };

    class ReclaimTimer : public juce::Timer
    {
    public:
        explicit ReclaimTimer (AudioEngine& owner) : engine (owner) {}
        void timerCallback() override { engine.collectRetired(); }

    private:
        AudioEngine& engine;
    };

    class DeviceChangeListener : public juce::ChangeListener
    {
    public:
        explicit DeviceChangeListener (AudioEngine& owner) : engine (owner) {}
        void changeListenerCallback (juce::ChangeBroadcaster*) override { engine.handleDeviceListChanged(); }

    private:
        AudioEngine& engine;
    };

    juce::String applyOutputDeviceChoice (const juce::String& typeName, const juce::String& deviceName);
    void onOutputDeviceOpened (bool fellBack);
    /** Fall-back for a vanished output and restore of the preferred one. */
    void followDeviceList();
    void restartOutputDevice();
    bool isCurrentOutputListed() const;
    void notifyAudioStatusIfChanged();
    void logDeviceTypes() const;
    void logOpenEndpoint (bool fellBack);

    struct BeatRepeatTrack
    {
        std::vector<BeatRepeatRegion> regions;
        double bpm = 120.0;
    };

    /** Builds the track's schedule at the device rate, points the graph at it
        and retires the one it replaces. */
    void publishBeatRepeatSchedule (const juce::String& trackId, const BeatRepeatTrack& track);
    /** The graph glides each parameter that `previous` automated and `next` (which may be null) does not. */
    void resetLostAutomationLanes (const juce::String& trackId, const TrackAutomation& previous, const TrackAutomation* next);
    void collectRetired();

    // Construction order matters: later members refer to earlier ones.
    mutable juce::AudioDeviceManager deviceManager;  // its queries scan lazily

    // Owned here and read by the audio thread through the graph, which is
    // declared after them so that it goes first; replaced ones are handed to
    // the graph. Thread: message.
    std::unordered_map<juce::String, std::unique_ptr<const TrackAutomation>> trackAutomations;
    std::unordered_map<juce::String, BeatRepeatTrack> beatRepeatRegions;
    std::unordered_map<juce::String, std::unique_ptr<const BeatRepeatSchedule>> beatRepeatSchedules;

    BusGraph graph;
    PlaybackActivity activity;
    MasterClockSource masterClock { activity, &graph };
    OutputMixer mixer;
    MetronomeClick metronome;
    CalibrationClickSource calibrationClicks;
    MeteringSource metering { mixer, activity, masterClock, metronome };
    DeviceCallbackGuard callbackGuard { metering };
    juce::AudioFormatManager formatManager;
    std::unique_ptr<PluginCatalogue> pluginCatalogue;
    PluginPlayHead playHead { masterClock.samplePosition, masterClock.getSampleRateSource(), activity.transportRunning };
    juce::TimeSliceThread readAheadThread { "quorvalen-readahead" };
    DeviceWatchdogTimer deviceWatchdog { *this };
    ReclaimTimer reclaimTimer { *this };
    DeviceChangeListener deviceChangeListener { *this };

    // Device state. Thread: message.
    AudioDeviceSnapshot deviceSnapshot;
    bool devicesScanned = false;
    juce::String preferredTypeName, preferredDeviceName;
    bool restoringPreferred = false;
    juce::String lastRestoreFailedName;
    bool callbackRegistered = false;  // the first successful open registered callback, listener and watchdog
    bool devicePresentAtLastChange = false;
    bool lastReportedReady = false;
    juce::int64 lastCallbackCount = 0;
    int stalledTicks = 0;
    int restartAttempts = 0;

    // Settings whose processors join with their subsystems; read atomically.
    std::atomic<int> scratchRealism { 0 };
    double brakeDefaultSeconds = 0.6, brakeDefaultCurve = 2.0;
    double backspinDefaultSeconds = 0.6, backspinDefaultSpeed = 6.0, backspinDefaultCurve = 3.0;

    bool graphInitialised = false;
    bool isShutDown = false;

    JUCE_DECLARE_NON_COPYABLE (AudioEngine)
};

} // namespace quorvalen
