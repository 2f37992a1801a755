#pragma once

#include "core/CallbackTimer.h"
#include "engine/SampleClockHistory.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <functional>
#include <memory>
#include <vector>

namespace quorvalen
{
class LongJobs;
class CalibrationClickSource;
class CaptureDevice;
class InputCaptureTap;
class RecordingWriter;

/** One finished calibration capture, handed to its analysis. */
struct CalibrationCapture
{
    juce::File file;
    std::shared_ptr<RecordingWriter> writer;
    int64_t firstSampleTicks = 0;          // the tap's first accepted block; 0 when none
    std::vector<int64_t> clickTicks;       // each click's emission, in order
    std::vector<int64_t> clickSamples;     // the same, in the output's played samples
    /** The input's (samples written, ticks) pairs: they place an onset on the
        tick clock even where the input skipped blocks or ran fast or slow. */
    std::vector<SampleClockHistory::Point> inputClock;
    /** The output's pairs, which place each click on the tick clock the same way. */
    std::vector<SampleClockHistory::Point> outputClock;
    /** How far into the engine's own click the onset search lands (its attack
        rises over a millisecond or so): taken off every onset, so the round
        trip is not read long by as much. */
    double onsetLagMs = 0.0;
    juce::String error;
};

/** Where calibration captures go: the temporary folder's "Quorvalen/calibration".
    Each capture lies in a folder of its own named with its process's mark
    (makeOwnedTemporaryName), so that what a killed process left is swept at
    start-up by removeAbandonedTemporaries and a live one's is not. Thread: any. */
juce::File calibrationCaptureFolder();

/** Deletes a calibration capture and the folder of its own it lies in. Thread: any. */
void discardCalibrationCapture (const juce::File& capture);

struct CalibrationResult
{
    bool ok = false;
    double roundTripMs = 0.0;
    int clicksDetected = 0;
    int clicksTotal = 12;
    juce::String error;
};

/** Finds the clicks in a capture and measures the round trip. Each onset is
    paired with the clicks in order (the first heard onset with the first
    click, each later one with the click nearest that first reading), so a
    round trip longer than the click spacing is measured, not folded back
    into it. Thread: any (a pool thread). */
CalibrationResult analyseCalibrationCapture (const CalibrationCapture& capture, juce::AudioFormatManager& formats);

/** Measures the output-to-input round trip: the engine's click source plays
    twelve clicks 300 ms apart while the borrowed input's tap records them
    into a capture of their own; the capture ends 700 ms after the last click
    (or at its deadline) and is handed on for analysis. One capture at a time;
    each start takes a new generation, so that a late result of an earlier
    start is never delivered as this one's. Thread: message. */
class LatencyCalibrator
{
public:
    static constexpr int clickCount = 12;
    static constexpr double clickIntervalMs = 300.0;
    static constexpr float clickGain = 0.8f;
    static constexpr int pollIntervalMs = 50;
    static constexpr double tailMs = 700.0;
    static constexpr double maxCaptureMs = 4300.0 + 2000.0;

    /** The clicks and the history of the output they play on; both outlive it. */
    LatencyCalibrator (CalibrationClickSource& clicks, const SampleClockHistory& outputClock);
    /** Abandons a capture in progress. */
    ~LatencyCalibrator();

    /** Called once when a capture ends (not after a cancel). */
    std::function<void (CalibrationCapture)> onCaptureFinished;
    /** Called when the number of emitted clicks changed. */
    std::function<void()> onProgress;

    /** Starts a capture on the open device through its tap, at the device's
        rate, one channel from firstChannel, into a folder of its own in
        `folder` (calibrationCaptureFolder). */
    bool start (CaptureDevice& device, InputCaptureTap& tap, int firstChannel, const juce::File& folder, juce::String& errorOut);
    /** Stops the clicks and deletes the capture; nothing further is reported. */
    void cancel();
    bool isRunning() const noexcept { return running; }
    int getClicksSeen() const noexcept { return clicksSeen; }

    /** The generation of the latest start; a cancel moves it on too. */
    int getGeneration() const noexcept { return generation; }
    void invalidateGeneration() noexcept { ++generation; }

    /** Finishes a capture's file and analyses it on the recording lane of
        `longJobs` (never behind peaks or a mixdown), then hands the result to
        `onResult` on the message thread, unless a cancel or a later start
        moved the generation on meanwhile (a stale result is never delivered
        as a later calibration's) or this calibrator is gone. The capture is
        deleted either way, unless the job is dropped unrun at shut-down (the
        start-up sweep takes it then). */
    void analyseInBackground (CalibrationCapture capture, LongJobs& longJobs, juce::AudioFormatManager& formats,
                              std::function<void (const CalibrationResult&)> onResult);

    /** The 50 ms poll, public so that a test can run it in step. */
    void timerTick();

private:
    void finishCapture();
    void reset();

    CalibrationClickSource& clicks;
    const SampleClockHistory& outputClock;
    InputCaptureTap* tap = nullptr;
    std::shared_ptr<RecordingWriter> writer;
    juce::File file;
    bool running = false;
    int clicksSeen = 0;
    double clicksDoneAtMs = 0.0;
    double deadlineMs = 0.0;
    int generation = 0;
    CallbackTimer timer { [this] { timerTick(); } };

    JUCE_DECLARE_WEAK_REFERENCEABLE (LatencyCalibrator)
    JUCE_DECLARE_NON_COPYABLE (LatencyCalibrator)
};

} // namespace quorvalen
