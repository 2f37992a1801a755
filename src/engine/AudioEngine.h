#pragma once

#include "engine/ArrangementGraph.h"
#include "engine/AudioBlockReport.h"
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
#include "engine/ReadAheadScheduler.h"
#include "engine/scratch/ScratchDeck.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace quorvalen
{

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

    The transport, clip player, preview, plugin host, input monitor and
    scratch are owner classes of their own: each holds its settings and
    registers its sources with the output mixer or the bus graph, reaching
    only the engine pieces it is handed (getGraph, getMasterClock,
    getPlaybackActivity), never the whole engine. */
class AudioEngine
{
public:
    static constexpr int deviceWatchdogIntervalMs = 500;
    static constexpr int watchdogStalledTicksBeforeRestart = 3;  // the 4th frozen tick restarts
    static constexpr int watchdogMaxRestartAttempts = 3;
    static constexpr double bluetoothAllowanceMs = 250.0;
    static constexpr double handsFreeAllowanceMs = 400.0;
    /** How often the graph, the mixer and the read-ahead free what nothing can still reach. */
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
    /** The graph's plugin delay compensation (its slowest chain) in ms at the
        clock's rate; 0 before any device has run. */
    double getPluginLatencyMs() const;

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
    /** The project tempo: the metronome's (one not above 0 renders no
        clicks) and the one hosted plugins read from the master clock (one
        not above 0 keeps the previous). Every tempo change comes here. */
    void setBpm (double bpm);
    void setMetronomeEnabled (bool enabled);
    /** The master glue on the track mix: 0..1; not finite or below 0 counts
        as 0. */
    void setMixGlueAmount (float amount, ParameterChange change);
    /** The limiter at the end of the output; a gliding change crossfades over 5 ms. */
    void setSafetyLimiterEnabled (bool enabled, ParameterChange change);
    void setReverbParameters (float size, float decay, float tone, float mix, ParameterChange change);
    /** A new delay time applies at once while the transport is stopped; while
        it plays, the running delay keeps its length until the next reset. */
    void setDelayParameters (double delayMs, float feedback, float tone, float mix, ParameterChange change);

    float getMasterVolume() const noexcept { return metering.getMasterVolume(); }
    double getMetronomeBpm() const noexcept { return metronome.getBpm(); }
    bool isMetronomeEnabled() const noexcept { return metronome.isEnabled(); }
    float getMixGlueTarget() const noexcept { return masterClock.getMixGlueTarget(); }
    bool isSafetyLimiterTargetEnabled() const noexcept { return metering.isSafetyLimiterEnabled(); }

    /** A track's effect settings, forwarded unchanged to the bus graph (which
        stores, clamps and pushes them). */
    void setTrackEffects (const juce::String& trackId, const TrackEffectSettings& settings, ParameterChange change);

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
    /** The clicks themselves, for the latency calibration, which is handed this piece only. */
    CalibrationClickSource& getCalibrationClicks() noexcept { return calibrationClicks; }

    //==============================================================================
    // Track automation: the arrangement graph's (see ArrangementGraph).

    void setTrackAutomation (const juce::String& trackId, const juce::String& parameterName, const juce::Array<juce::var>& points);
    void clearTrackAutomation (const juce::String& trackId);

    //==============================================================================
    // Audio files.

    /** A reader owned by the caller, or null when the file does not exist, is
        no regular file (a FIFO would hold the caller until written to) or no
        format claiming its extension reads it. Its length is at most what the
        file's size can hold (samplesTheFileCanHold), whatever its header
        claims; a PCM header's claim is kept (headerClaimedSamples).
        Thread: any (the format list is fixed after initialiseGraph). */
    std::unique_ptr<juce::AudioFormatReader> createReaderFor (const juce::File& file);

    //==============================================================================
    // Beat repeat: the arrangement graph's, at the device rate (44100 Hz
    // before any device; each device start rebuilds them).

    void setTrackBeatRepeats (const juce::String& trackId, const std::vector<BeatRepeatRegion>& regions, double bpm);
    void removeTrackBeatRepeats (const juce::String& trackId);
    void pruneTrackBeatRepeats (const juce::StringArray& keepTrackIds);
    void rebuildBeatRepeatSchedules();

    //==============================================================================
    // Scratch: the turntable's sources and the session registered on them.

    ScratchDeck& getScratchDeck() noexcept { return scratchDeck; }
    /** 0 off, 1 medium, 2 high, read by the scratch source's render. */
    void setScratchRealism (int level) { scratchDeck.setRealism (level); }
    /** Empty when no scratch session is open. */
    std::optional<ScratchSessionSnapshot> getScratchSessionSnapshot() { return scratchDeck.getSessionSnapshot(); }
    /** The session's handling of its source or backing reaching the end; true
        when its state changed. The playhead emitter calls it every tick. */
    bool pollScratchPlaybackEnd() { return scratchDeck.pollPlaybackEnd(); }
    /** Ends a pattern replay and the backing and closes the session: before the
        engine's clips go on a project load, recovery or new. */
    void resetScratch() { scratchDeck.reset(); }

    //==============================================================================
    // Retirement.

    /** Republishes the graph, then frees retired automation, schedules and
        whatever else the graph and the mixer retired that no block can still
        reach, and what the read-ahead retired that no slice can still reach;
        the transport may play. The reclaim timer does the same. */
    void reclaimRetiredState();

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
    /** The track graph the master clock pulls; the clip player and the plugin
        host register here, and tests and benchmarks add their own sources. */
    BusGraph& getGraph() noexcept { return graph; }
    /** The same graph with its automation and beat-repeat objects: what the
        project sync writes a document's arrangement into. */
    ArrangementGraph& getArrangementGraph() noexcept { return arrangement; }
    /** The flags the transport shares with the audio thread. Tests and
        benchmarks that run the clock without the transport set transportRunning here. */
    PlaybackActivity& getPlaybackActivity() noexcept { return activity; }
    /** The mixer the engine's sources and the preview's output are inputs of. */
    OutputMixer& getOutputMixer() noexcept { return mixer; }
    /** Fills the clip and preview read-aheads on the "quorvalen-readahead"
        thread; what its owners retire there is freed on the reclaim timer. */
    ReadAheadScheduler& getReadAheadScheduler() noexcept { return readAheadScheduler; }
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

    /** Frees what was retired, and logs the blocks that starved or ran late
        (a line a second at most). Thread: message (the reclaim timer). */
    void collectRetired();

    // Construction order matters: later members refer to earlier ones.
    mutable juce::AudioDeviceManager deviceManager;  // its queries scan lazily

    PlaybackActivity activity;
    ArrangementGraph arrangement { activity };
    BusGraph& graph = arrangement.getBusGraph();
    MasterClockSource masterClock { activity, &graph };
    OutputMixer mixer;
    ScratchDeck scratchDeck { graph, mixer };
    MetronomeClick metronome;
    CalibrationClickSource calibrationClicks;
    MeteringSource metering { mixer, activity, masterClock, metronome };
    DeviceCallbackGuard callbackGuard { metering };
    juce::AudioFormatManager formatManager;
    juce::TimeSliceThread readAheadThread { "quorvalen-readahead" };
    ReadAheadScheduler readAheadScheduler { readAheadThread };  // destroyed before its thread
    DeviceWatchdogTimer deviceWatchdog { *this };
    ReclaimTimer reclaimTimer { *this };
    DeviceChangeListener deviceChangeListener { *this };
    AudioBlockReport blockReport;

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

    bool graphInitialised = false;
    bool isShutDown = false;

    JUCE_DECLARE_NON_COPYABLE (AudioEngine)
};

} // namespace quorvalen
