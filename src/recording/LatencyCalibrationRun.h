#pragma once

#include <juce_core/juce_core.h>

namespace juce
{
class AudioFormatManager;
}

namespace quorvalen
{
class LatencyCalibrator;
class LongJobs;
class RecordingSessionController;
class Replies;

/** "RECORD_CALIBRATE_STATE" {protocolVersion, status, clicksDetected,
    clicksTotal, roundTripMs (null until measured), error?}. Thread: message. */
void broadcastCalibrateState (Replies& replies, const char* status, int clicksDetected, int clicksTotal,
                              double roundTripMs, const juce::String& error);
/** The same with status "failed", no clicks and no round trip. */
void broadcastCalibrateFailed (Replies& replies, const juce::String& error);

/** What a latency calibration reaches while it measures and is analysed. */
struct CalibrationOwners
{
    LatencyCalibrator& calibrator;
    RecordingSessionController& recorder;  // lends its input for the capture
    LongJobs& longJobs;                    // the analysis runs on the recording lane
    juce::AudioFormatManager& formats;
};

/** Borrows the session's input and starts the clicks and their capture: each
    click goes out as "measuring"; the finished capture returns the input to
    the session at once and is analysed on the recording lane, its result
    broadcast as "measured" or "failed" (to whichever client is connected
    then; a result nobody hears still deletes the capture). Returns why it
    could not start (the input is back with the session then), or nothing.
    The caller has checked the session is open and idle. Thread: message. */
juce::String startLatencyCalibration (const CalibrationOwners& owners, Replies& replies);

/** Stops a calibration in progress and returns the input; a result still
    being analysed is never delivered. Thread: message. */
void cancelLatencyCalibration (LatencyCalibrator& calibrator, RecordingSessionController& recorder);

} // namespace quorvalen
