#include "recording/RecordRoutes.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/PoolJob.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/PeaksCache.h"
#include "library/WaveformPeaks.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"
#include "project/RecordingNames.h"
#include "recording/CaptureDevice.h"
#include "recording/LatencyCalibrator.h"
#include "recording/RecordSessionMessages.h"
#include "recording/RecordingSessionController.h"
#include "recording/RecordingWriter.h"
#include "recording/TakeFinaliseJob.h"

namespace quorvalen
{
namespace
{
constexpr const char* tag = "recording";

//==============================================================================
// Takes.

/** On the message thread, once the take is finished: it becomes the take in
    review, unless its session has gone meanwhile. */
void deliverFinishedTake (Replies& replies, RecordingSessionController& recorder, const FinaliseOutcome& outcome,
                          const juce::String& sessionId, const juce::String& recordingId)
{
    if (! outcome.take)
    {
        recorder.failFinalise (sessionId, recordingId, outcome.errorCode, outcome.error);
        broadcastRecordSessionState (replies, recorder);
        return;
    }
    if (sessionId != recorder.currentSessionId())
    {
        juce::File (outcome.take->form.filePath).deleteFile();
        return;
    }
    recorder.setReviewedTake (*outcome.take);
    replies.broadcast ("RECORD_RECORDING_READY", buildRecordingReadyPayload (*outcome.take));
    recorder.enterReview (sessionId, recordingId);
    broadcastRecordSessionState (replies, recorder);
}

void queueTakeFinalise (Services& services, Replies& replies, const juce::File& folder, PendingFinalise take)
{
    PoolJob job;
    job.name = "take finalise";
    job.logTag = tag;
    job.failureText = "finalising " + take.recordingId + " failed";
    auto& recorder = services.recorder;
    auto& formats = services.engine.getFormatManager();
    auto makePeaks = takePeaksMaker (services);
    job.work = [take = std::move (take), folder, &formats, &recorder, &replies, makePeaks] (const JobContext& context) mutable
    {
        const auto sessionId = take.sessionId, recordingId = take.recordingId;
        const auto outcome = finaliseRecordedTake (std::move (take), folder, formats, makePeaks, context.stopCheck());
        context.deliver ([outcome, sessionId, recordingId, &recorder, &replies]
                         { deliverFinishedTake (replies, recorder, outcome, sessionId, recordingId); });
    };
    runPoolJob (services.longJobs, std::move (job), JobRecipients (replies, recorder));
}

void installSessionCallbacks (const Request& request, const juce::File& folder)
{
    auto& recorder = request.services.recorder;
    auto& services = request.services;
    juce::WeakReference<Replies> replies (&request.replies);
    recorder.onStateChanged = [replies, &recorder]
    {
        if (auto* target = replies.get())
            broadcastRecordSessionState (*target, recorder);
    };
    recorder.onInputLevel = [replies, &recorder] (float peakL, float peakR)
    {
        if (auto* target = replies.get())
            broadcastRecordInputLevel (*target, recorder, peakL, peakR);
    };
    recorder.onTakeFinished = [replies, &services, folder] (PendingFinalise take)
    {
        if (auto* target = replies.get())
            queueTakeFinalise (services, *target, folder, std::move (take));
    };
}

void handleRecordInputsRequest (const Request& request)
{
    const bool refresh = readConvertedBool (request.payload, "refresh");
    juce::Array<juce::var> types;
    for (const auto& entry : listCaptureDevices (refresh))
    {
        auto* type = new juce::DynamicObject();
        type->setProperty ("name", entry.typeName);
        juce::Array<juce::var> devices;
        for (const auto& name : entry.deviceNames)
            devices.add (name);
        type->setProperty ("devices", devices);
        types.add (juce::var (type));
    }
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("types", types);
    request.replies.broadcast ("RECORD_INPUTS_LIST", juce::var (payload));
}

juce::String readInputField (const juce::var& payload, const char* field)
{
    const auto input = payload.getProperty ("input", {});
    return input.isObject() ? readOptionalString (input, field).value_or (juce::String()) : juce::String();
}

void cancelCalibration (Services& services)
{
    services.calibrator.invalidateGeneration();
    services.calibrator.cancel();
    services.recorder.returnInputFromCalibration();
}

void handleRecordSessionOpen (const Request& request)
{
    auto& recorder = request.services.recorder;
    if (recorder.hasSession())
    {
        cancelCalibration (request.services);
        recorder.closeSession (recorder.currentSessionId());
    }

    recorder.discardReviewedTake();
    const auto typeName = readInputField (request.payload, "typeName");
    const auto deviceName = readInputField (request.payload, "deviceName");
    const auto folder = projectWorkDir (request.services.currentProjectPath, "recordings");
    installSessionCallbacks (request, folder);
    const auto sessionId = recorder.openSession (folder, typeName, deviceName);
    logMessage (logInfo, tag, "RECORD_SESSION_OPEN session=" + sessionId + " device=" + deviceName);
    broadcastRecordSessionState (request.replies, recorder);
}

void handleRecordSessionClose (const Request& request)
{
    auto& recorder = request.services.recorder;
    const auto sessionId = readOptionalString (request.payload, "sessionId").value_or (juce::String());
    if (sessionId.isNotEmpty() && sessionId != recorder.currentSessionId())
    {
        logMessage (logWarn, tag, "RECORD_SESSION_CLOSE for a stale session=" + sessionId);
        broadcastRecordSessionState (request.replies, recorder);
        return;
    }
    cancelCalibration (request.services);
    recorder.discardReviewedTake();
    recorder.closeSession (sessionId);
    logMessage (logInfo, tag, "RECORD_SESSION_CLOSE session=" + (sessionId.isNotEmpty() ? sessionId : juce::String ("<current>")));
    broadcastRecordSessionState (request.replies, recorder);
}

int readWholeNumber (const juce::var& payload, const char* field, int fallback)
{
    const auto value = readOptionalNumber (payload, field);
    if (! value || ! std::isfinite (*value))
        return fallback;
    return (int) juce::jlimit (-1.0e9, 1.0e9, std::trunc (*value));
}

juce::StringArray readTrackIds (const juce::var& payload)
{
    juce::StringArray ids;
    if (const auto* array = payload.getProperty ("trackIds", {}).getArray())
        for (const auto& element : *array)
            if (element.isString())
                ids.add (element.toString());
    return ids;
}

void startKeepingReviewUntilStarted (const Request& request, const juce::String& sessionId)
{
    auto& recorder = request.services.recorder;
    const bool started = recorder.startTake (sessionId, "capture-" + juce::Uuid().toDashedString().toLowerCase(),
                                             nextRecordingName (request.services.project));
    if (started)
        recorder.discardReviewedTake();
}

/** Runs a known action; false for an unknown one. */
bool runSessionAction (const Request& request, const juce::String& sessionId, const juce::String& action)
{
    auto& recorder = request.services.recorder;
    const auto& p = request.payload;
    if (action == "selectInput")
        recorder.selectInput (sessionId, readInputField (p, "typeName"), readInputField (p, "deviceName"));
    else if (action == "selectChannels")
        recorder.selectChannels (sessionId, readWholeNumber (p, "firstChannel", 0), readWholeNumber (p, "channelCount", 1));
    else if (action == "setCountInBars")
        recorder.setCountInBars (sessionId, readWholeNumber (p, "bars", 0));
    else if (action == "setClickEnabled")
        recorder.setClickEnabled (sessionId, readConvertedBool (p, "enabled"));
    else if (action == "setBackingTracks")
        recorder.setBackingTracks (sessionId, readTrackIds (p));
    else if (action == "setBackingGain")
        recorder.setBackingGain (sessionId, readOptionalNumber (p, "gain").value_or (1.0));
    else if (action == "setInputGain")
        recorder.setInputGain (sessionId, readOptionalNumber (p, "gainDb").value_or (0.0));
    else if (action == "setCalibration")
        recorder.setCalibration (sessionId, readOptionalNumber (p, "roundTripMs"));
    else if (action == "setRecordingMode")
        recorder.setRecordingMode (sessionId, readRequiredNonEmptyString (p, "mode").value_or (juce::String()));
    else if (action == "setMonitorEnabled")
        recorder.setMonitorEnabled (sessionId, readConvertedBool (p, "enabled"));
    else if (action == "setCleanupEnabled")
        recorder.setCleanupEnabled (sessionId, readConvertedBool (p, "enabled"));
    else if (action == "setWindowMode")
        recorder.setWindowMode (sessionId, readRequiredNonEmptyString (p, "mode").value_or (juce::String()));
    else if (action == "start")
        // The take in review goes once the new one is under way: a start the
        // controller refuses must not cost the user the take they have.
        startKeepingReviewUntilStarted (request, sessionId);
    else if (action == "stop")
        recorder.stopTake (sessionId);
    else if (action == "discard")
    {
        recorder.discardReviewedTake();
        recorder.returnToIdle (sessionId);
    }
    else
        return false;
    return true;
}

void handleRecordSessionControl (const Request& request)
{
    const auto sessionId = readRequiredNonEmptyString (request.payload, "sessionId");
    const auto action = readRequiredNonEmptyString (request.payload, "action");
    if (! sessionId || ! action)
        return;

    auto& recorder = request.services.recorder;
    if (*sessionId != recorder.currentSessionId())
    {
        logMessage (logWarn, tag, "RECORD_SESSION_CONTROL for a stale session=" + *sessionId);
        return;
    }
    if (! runSessionAction (request, *sessionId, *action))
    {
        logMessage (logWarn, tag, "RECORD_SESSION_CONTROL unknown action=" + *action);
        return;
    }
    broadcastRecordSessionState (request.replies, recorder);
}

//==============================================================================
// Latency calibration.

void broadcastCalibrateState (Replies& replies, const char* status, int clicksDetected, int clicksTotal,
                              double roundTripMs, const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("protocolVersion", 1);
    payload->setProperty ("status", status);
    payload->setProperty ("clicksDetected", clicksDetected);
    payload->setProperty ("clicksTotal", clicksTotal);
    payload->setProperty ("roundTripMs", roundTripMs > 0.0 ? juce::var (roundTripMs) : juce::var());
    if (error.isNotEmpty())
        payload->setProperty ("error", error);
    replies.broadcast ("RECORD_CALIBRATE_STATE", juce::var (payload));
}

void broadcastCalibrateFailed (Replies& replies, const juce::String& error)
{
    broadcastCalibrateState (replies, "failed", 0, LatencyCalibrator::clickCount, 0.0, error);
}

void handleRecordCalibrateStart (const Request& request)
{
    auto& services = request.services;
    auto& recorder = services.recorder;
    auto& calibrator = services.calibrator;
    if (! recorder.hasSession())
        return broadcastCalibrateFailed (request.replies, "Open the record window before calibrating.");
    if (recorder.getState().status != RecordStatus::idle)
        return broadcastCalibrateFailed (request.replies, "Finish the current take before calibrating.");
    if (calibrator.isRunning())
        return broadcastCalibrateFailed (request.replies, "A calibration is already running");

    auto* device = recorder.borrowInputForCalibration();
    if (device == nullptr)
        return broadcastCalibrateFailed (request.replies, "No audio input is available to calibrate.");

    juce::WeakReference<Replies> replies (&request.replies);
    calibrator.onProgress = [replies, &calibrator]
    {
        if (auto* target = replies.get())
            broadcastCalibrateState (*target, "measuring", calibrator.getClicksSeen(), LatencyCalibrator::clickCount, 0.0, {});
    };
    calibrator.onCaptureFinished = [replies, &services] (CalibrationCapture capture)
    {
        // The capture is over: the session may take its input back at once.
        services.recorder.returnInputFromCalibration();
        // Analysed even with no client left: the job deletes the capture.
        services.calibrator.analyseOnPool (std::move (capture), services.pool, services.engine.getFormatManager(),
                                           [replies] (const CalibrationResult& result)
                                           {
                                               if (auto* target = replies.get())
                                                   broadcastCalibrateState (*target, result.ok ? "measured" : "failed",
                                                                            result.clicksDetected, result.clicksTotal,
                                                                            result.roundTripMs, result.error);
                                           });
    };

    juce::String error;
    if (! calibrator.start (*device, recorder.getTap(), recorder.getState().firstChannel, calibrationCaptureFolder(), error))
    {
        recorder.returnInputFromCalibration();
        return broadcastCalibrateFailed (request.replies, error.isNotEmpty() ? error : juce::String ("Calibration could not start."));
    }
    logMessage (logInfo, tag, "RECORD_CALIBRATE_START");
    broadcastCalibrateState (request.replies, "measuring", 0, LatencyCalibrator::clickCount, 0.0, {});
}

void handleRecordCalibrateCancel (const Request& request)
{
    cancelCalibration (request.services);
    broadcastCalibrateState (request.replies, "idle", 0, LatencyCalibrator::clickCount, 0.0, {});
}

constexpr Route routes[] = {
    { "RECORD_INPUTS_REQUEST", handleRecordInputsRequest },
    { "RECORD_SESSION_OPEN", handleRecordSessionOpen },
    { "RECORD_SESSION_CONTROL", handleRecordSessionControl },
    { "RECORD_SESSION_CLOSE", handleRecordSessionClose },
    { "RECORD_RECORDING_SET_STEREO", handleRecordRecordingSetStereo },
    { "RECORD_CALIBRATE_START", handleRecordCalibrateStart },
    { "RECORD_CALIBRATE_CANCEL", handleRecordCalibrateCancel },
    { "RECORD_RECORDING_COMMIT", handleRecordRecordingCommit },
    { "RECORD_INPUT_LEVEL", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

TakePeaksMaker takePeaksMaker (Services& services)
{
    constexpr int takePeaksPerSecond = 500;
    auto& peaksCache = services.peaksCache;
    auto& formats = services.engine.getFormatManager();
    return [&peaksCache, &formats] (const juce::File& file) -> std::optional<TakePeaksSummary>
    {
        const auto peaks = computeWaveformPeaks (file, formats, takePeaksPerSecond);
        if (peaks.isEmpty())
            return std::nullopt;
        peaksCache.store (file, peaks);
        // A long take's peaks come at a lower rate, and are stored under it.
        return TakePeaksSummary { peaksCache.cacheFileFor (file, peaks.peaksPerSecond).getFullPathName(), peaks.getPeakCount(),
                                  peaks.laneCount, effectivePeaksPerSecond (peaks) };
    };
}

RouteFamily recordRoutes()
{
    return makeRouteFamily ("RECORD", routes);
}

} // namespace quorvalen
