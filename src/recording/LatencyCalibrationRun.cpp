/*
 * Ties a latency calibration to the recording session and to the clients that watch it. Starting
 * borrows the session's input, sets the calibrator's two callbacks and begins the capture; the
 * callbacks then broadcast progress, return the input and queue the analysis, whose result is
 * broadcast last. Each path that ends a capture has to give the input back, whether it finished,
 * was cancelled or could not start.
 */
#include "recording/LatencyCalibrationRun.h"

#include "core/Replies.h"
#include "recording/LatencyCalibrator.h"
#include "recording/RecordingSessionController.h"

namespace quorvalen
{

void broadcastCalibrateState (Replies& replies, const char* status, int clicksDetected, int clicksTotal,
                              double roundTripMs, const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("protocolVersion", 1);
    payload->setProperty ("status", status);
    payload->setProperty ("clicksDetected", clicksDetected);
    payload->setProperty ("clicksTotal", clicksTotal);
    // A round trip of 0 or less means none was measured and goes out as a void var, which JSON
    // writes as null.
    payload->setProperty ("roundTripMs", roundTripMs > 0.0 ? juce::var (roundTripMs) : juce::var());
    if (error.isNotEmpty())
        payload->setProperty ("error", error);
    replies.broadcast ("RECORD_CALIBRATE_STATE", juce::var (payload));
}

void broadcastCalibrateFailed (Replies& replies, const juce::String& error)
{
    broadcastCalibrateState (replies, "failed", 0, LatencyCalibrator::clickCount, 0.0, error);
}

juce::String startLatencyCalibration (const CalibrationOwners& owners, Replies& replies)
{
    JUCE_ASSERT_MESSAGE_THREAD
    auto& recorder = owners.recorder;
    auto& calibrator = owners.calibrator;
    auto* device = recorder.borrowInputForCalibration();
    if (device == nullptr)
        return "No audio input is available to calibrate.";

    // The callbacks can run after the replies object is gone, so they hold it weakly and test it
    // at each use.
    juce::WeakReference<Replies> to (&replies);
    calibrator.onProgress = [to, &calibrator]
    {
        if (auto* target = to.get())
            broadcastCalibrateState (*target, "measuring", calibrator.getClicksSeen(), LatencyCalibrator::clickCount, 0.0, {});
    };
    calibrator.onCaptureFinished = [to, owners] (CalibrationCapture capture)
    {
        // The capture is over: the session may take its input back at once.
        owners.recorder.returnInputFromCalibration();
        // Analysed even with no client left: the job deletes the capture.
        owners.calibrator.analyseInBackground (std::move (capture), owners.longJobs, owners.formats,
                                               [to] (const CalibrationResult& result)
                                               {
                                                   if (auto* target = to.get())
                                                       broadcastCalibrateState (*target, result.ok ? "measured" : "failed",
                                                                                result.clicksDetected, result.clicksTotal,
                                                                                result.roundTripMs, result.error);
                                               });
    };

    juce::String error;
    if (! calibrator.start (*device, recorder.getTap(), recorder.getState().firstChannel, calibrationCaptureFolder(), error))
    {
        // The borrow above succeeded, so a failed start must undo it here: no capture will end and
        // do so.
        recorder.returnInputFromCalibration();
        return error.isNotEmpty() ? error : juce::String ("Calibration could not start.");
    }
    return {};
}

void cancelLatencyCalibration (LatencyCalibrator& calibrator, RecordingSessionController& recorder)
{
    // `cancel` returns at once when no capture runs, so it would leave a pending analysis
    // deliverable. Moving the generation here covers that case; moving it twice does no harm, as
    // it is only compared for equality.
    calibrator.invalidateGeneration();
    calibrator.cancel();
    recorder.returnInputFromCalibration();
}

} // namespace quorvalen
