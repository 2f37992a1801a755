#pragma once

#include "core/CallbackTimer.h"
#include "core/RequestHold.h"
#include "recording/CaptureDevice.h"
#include "recording/InputCaptureTap.h"
#include "recording/TakeFinalising.h"

#include <juce_core/juce_core.h>
#include <functional>
#include <memory>
#include <optional>

namespace quorvalen
{
class RecordSessionHost;
class RecordingWriter;

/** Where a session is in a take's course. Named on the wire by
    `recordStatusName`, and nowhere else as text. */
enum class RecordStatus
{
    idle,
    countIn,
    recording,
    finalising,
    review,
    error
};

/** The copy of a session that the state message is built from. */
struct RecordSessionSnapshot
{
    juce::String sessionId;
    RecordStatus status = RecordStatus::idle;
    std::optional<CaptureDeviceInfo> device;
    int firstChannel = 0;
    int channelCount = 1;
    int countInBars = 0;
    bool clickEnabled = false;
    juce::StringArray backingTrackIds;
    double backingGain = 1.0;
    double inputGainDb = 0.0;
    juce::String recordingMode = "music";
    bool monitorEnabled = false;
    bool monitorAvailable = true;
    bool cleanupEnabled = false;
    juce::String windowMode = "start";
    bool hasSelection = false;
    double anchorMs = 0.0;
    double latencyMs = 0.0;
    std::optional<double> windowEndMs;
    std::optional<int> countInBarsRemaining;
    double recordedMs = 0.0;
    int64_t droppedSamples = 0;
    juce::String errorCode;
    juce::String error;
};

/** A take handed over at its end: the raw capture, still open in its writer,
    and how to trim, resample and frame it. */
struct PendingFinalise
{
    juce::String sessionId;
    juce::String recordingId;
    juce::String takeName;
    juce::String filePath;  // empty without a writer
    double sampleRate = 0.0;
    int channelCount = 1;
    double headTrimMs = 0.0;
    double preRollMs = 0.0;
    double captureRate = 0.0, playbackRate = 0.0;  // equal unless drift is corrected
    double latencyMs = 0.0;
    double anchorMs = 0.0;
    double bpm = 120.0;
    double firstBeatOffsetSec = 0.0;
    std::optional<int> lengthBeats;
    std::optional<double> exactLengthMs;
    bool musicMode = true;
    bool cleanupEnabled = false;
    int64_t droppedSamples = 0;
    bool reachedLimit = false;
    juce::String errorCode, error;
    /** The error (errorCode) cut the take short, and what was captured is
        still the take: a lost input, a disk that filled or failed. */
    bool capturedUntilError = false;
    std::shared_ptr<RecordingWriter> writer;
    InputCaptureTap* tap = nullptr;
};

/** The record window's state machine: one open session at a time holds an
    input device and the take settings, runs count-in and takes against the
    arrangement's playback, watches the input for loss and, at a take's end,
    works out the head trim (latency, capture-to-playback skew, pre-roll),
    whether to correct clock drift and the take's musical framing, and hands
    the take on in a PendingFinalise.

    Reports through three callbacks: the state after every visible change,
    the input level every tick, and each finished take. The latency
    calibration borrows the open input and the tap while the session is idle;
    meanwhile takes, input and channel changes are refused, so that a take
    never shares the tap with it.

    Status: see RecordStatus.
    Thread: message (the tap runs on the input device's thread). */
class RecordingSessionController
{
public:
    static constexpr int timerIntervalMs = 33;
    static constexpr int captureStarvationMs = 1500;
    static constexpr double maxTakeSeconds = 1800.0;
    static constexpr double maxCalibrationMs = 600.0;
    /** Capture starts this long before a count-in ends, so the first beat is in. */
    static constexpr double captureLeadMs = 250.0;
    static constexpr double maxPreRollMs = 120.0;
    static constexpr double maxCorrectedDriftPpm = 2000.0;
    /** The device type every port of one JACK server goes through. */
    static constexpr const char* jackTypeName = "JACK";
    /** The clock pairs either side of a moment that place it on both clocks. */
    static constexpr double clockWindowSeconds = 0.5;

    /** The host outlives the controller. */
    explicit RecordingSessionController (RecordSessionHost& host);
    /** Closes the input; a take in progress is kept as far as it was captured. */
    ~RecordingSessionController();

    std::function<void()> onStateChanged;
    std::function<void (float peakL, float peakR)> onInputLevel;
    std::function<void (PendingFinalise)> onTakeFinished;

    juce::String openSession (const juce::File& recordingsFolder, const juce::String& typeName, const juce::String& deviceName);
    /** An empty id means the open session. */
    void closeSession (const juce::String& sessionId);
    juce::String currentSessionId() const;
    bool hasSession() const noexcept { return session != nullptr; }
    RecordSessionSnapshot getState() const;

    // Settings: each is refused (false, nothing changed) for another session
    // than the open one.
    bool selectInput (const juce::String& sessionId, const juce::String& typeName, const juce::String& deviceName);
    bool selectChannels (const juce::String& sessionId, int firstChannel, int channelCount);
    bool setCountInBars (const juce::String& sessionId, int bars);
    bool setClickEnabled (const juce::String& sessionId, bool enabled);
    bool setBackingTracks (const juce::String& sessionId, const juce::StringArray& trackIds);
    bool setBackingGain (const juce::String& sessionId, double gain);
    bool setInputGain (const juce::String& sessionId, double gainDb);
    bool setCalibration (const juce::String& sessionId, std::optional<double> roundTripMs);
    bool setRecordingMode (const juce::String& sessionId, const juce::String& mode);
    bool setMonitorEnabled (const juce::String& sessionId, bool enabled);
    bool setCleanupEnabled (const juce::String& sessionId, bool enabled);
    bool setWindowMode (const juce::String& sessionId, const juce::String& mode);

    /** True when a count-in or a recording began. */
    bool startTake (const juce::String& sessionId, const juce::String& rawBaseName, const juce::String& takeName);
    /** True when a count-in was cancelled or a take ended. */
    bool stopTake (const juce::String& sessionId);
    /** The finaliser's answers; ignored unless both ids are the session's current take. */
    void enterReview (const juce::String& sessionId, const juce::String& recordingId);
    void failFinalise (const juce::String& sessionId, const juce::String& recordingId,
                       const juce::String& errorCode, const juce::String& error);
    /** After the reviewed take was committed or discarded: only from review or error. */
    bool returnToIdle (const juce::String& sessionId);

    // The one take in review (of any session; empty when none).
    const std::optional<RecordedTake>& getReviewedTake() const noexcept { return reviewedTake; }
    /** Replaces the take in review; the previous one's files are deleted.
        While the take is held, once it is let go. */
    void setReviewedTake (RecordedTake take);
    /** The same take in another form (its stereo copy switched): no file is deleted. */
    void replaceReviewedTake (RecordedTake take) { reviewedTake = std::move (take); }
    /** Deletes the take in review and its files (its stereo copy too).
        While the take is held, once it is let go. */
    void discardReviewedTake();
    /** Hands the take in review over (committed): its files stay. */
    std::optional<RecordedTake> releaseReviewedTake();

    // A job copying the take in review's files (its stereo copy, a split
    // commit) holds it: whatever else would act on the take waits, and runs
    // once the job's result is in, in the order it came, so that it finds
    // the take as the requests before it left it.
    /** Runs `step` now, or once the take is let go. */
    void whenReviewedTakeIsFree (std::function<void()> step);
    bool isReviewedTakeHeld() const noexcept { return takeHold.isHolding(); }
    /** A job starts on the take's files. */
    void holdReviewedTake() noexcept { takeHold.hold(); }
    /** The job's result is in: what waited runs, oldest first, until a step holds the take again. */
    void letGoOfReviewedTake() { takeHold.release(); }

    // The latency calibration's loan of the input.
    /** The open input and its tap while a session is idle with an input open;
        null otherwise. Until it is returned takes and input changes are refused. */
    CaptureDevice* borrowInputForCalibration();
    /** Gives the input back: the tap gets the session's channels and gain again. */
    void returnInputFromCalibration();
    bool isInputOnLoan() const noexcept { return inputOnLoan; }
    InputCaptureTap& getTap() noexcept { return tap; }

    /** The tap's linear gain for a gain in dB: 0 at -100 dB and below, at most 16. */
    static float tapGainForDb (double gainDb);

    /** The 33 ms tick, public so that a test can run it in step. */
    void timerTick();

private:
    struct Session;

    bool isCurrent (const juce::String& sessionId) const;
    bool isTakeRunning() const;
    void notify();
    void setStatus (RecordStatus status);
    void updateClick();
    void updateMonitoring();
    bool isMonitorAvailable() const;
    void updateWindow();
    void applyBackingTracks();
    double barLengthMs() const;
    double driverLatencyMs() const;
    double latencyMs() const;
    void restoreCaptureSettings();

    void openCaptureDevice (const juce::String& typeName, const juce::String& deviceName);
    void closeCaptureDevice();
    /** The selection clamped to the device's active inputs, kept and given to the tap. */
    void applyChannelSelection (int firstChannel, int channelCount);
    /** A JACK device makes the connections its open asks for as the server's
        cycles come round (a busy machine delays them past the open), and any
        client may connect or disconnect its ports: the active inputs the open
        counted can change after it. While no take runs and the input is not
        lent, the channels follow: the open's rule until the frontend selects
        channels, then its selection as asked, clamped again. */
    void followActiveInputs();

    void beginCapture();
    bool startTransport();
    void enterRecording();
    void cancelCountIn();
    void abandonTakeWriter();
    void failTransportStart();
    void finishTake (const juce::String& errorCode, const juce::String& error);
    void fillTakeTiming (PendingFinalise& take);
    void fillDrift (PendingFinalise& take);
    /** Whether the input and the output device run on one sample clock: no drift can part them. */
    bool inputSharesOutputClock() const;
    /** Where in the capture the output's first played block arrived, in input samples. */
    double inputSampleAtPlayStart (int64_t playStartTicks, int64_t firstSampleTicks, double rateHz);

    RecordSessionHost& host;
    juce::File recordingsFolder;
    CaptureDevice captureDevice;
    InputCaptureTap tap;
    std::shared_ptr<RecordingWriter> writer;
    std::unique_ptr<Session> session;
    std::optional<RecordedTake> reviewedTake;
    RequestHold takeHold;  // the steps that wait for a job on the take in review's files
    bool capturing = false;
    bool inputOnLoan = false;
    int64_t captureStartTicks = 0;
    int tickCounter = 0;
    CallbackTimer timer { [this] { timerTick(); } };

    JUCE_DECLARE_WEAK_REFERENCEABLE (RecordingSessionController)
    JUCE_DECLARE_NON_COPYABLE (RecordingSessionController)
};

} // namespace quorvalen
