/*
 * Answers the requests of the RECORD family: a handler reads its payload, drives the session
 * controller or the latency calibrator held in the services, and broadcasts the outcome. Opening a
 * session also installs the callbacks through which the recorder later reports its state, input
 * levels and finished takes, so those arrive outside any request. Control requests must name the
 * open session by its id, and calibration needs an open, idle session. The table at the end binds
 * message names to handlers.
 */
#include "recording/RecordRoutes.h"

#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "library/NewFilePeaks.h"
#include "project/ProjectState.h"
#include "project/ProjectWorkDir.h"
#include "project/RecordingNames.h"
#include "recording/CaptureDevice.h"
#include "recording/LatencyCalibrationRun.h"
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

void installSessionCallbacks (const Request& request, const juce::File& folder)
{
    auto& recorder = request.services.recorder;
    auto& services = request.services;
    // The callbacks outlive the request, so they hold the replies weakly and the recorder and
    // services by reference. Once the replies have gone, a report is dropped, and a finished take
    // is not queued for finalising.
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
    // The folder is copied in when the session opens, so a change of the project path afterwards
    // does not redirect its takes. The library's file names are read only when a take finishes,
    // which lets names added during the session count as used.
    recorder.onTakeFinished = [replies, &services, folder] (PendingFinalise take)
    {
        if (auto* target = replies.get())
            queueTakeFinalise ({ services.longJobs, *target, services.recorder, services.engine.getFormatManager(),
                                 newFilePeaksMaker (services) },
                               folder, std::move (take), libraryFileNamesIn (services.project, folder));
    };
}

void handleRecordInputsRequest (const Request& request)
{
    const bool refresh = readConvertedBool (request.payload, "refresh");
    juce::Array<juce::var> types;
    for (const auto& entry : listCaptureDevices (refresh))
    {
        // The var built from this pointer owns the object by reference count, so nothing here
        // deletes it.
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
    // The answer does not depend on a session: devices can be listed before one is opened.
    request.replies.broadcast ("RECORD_INPUTS_LIST", juce::var (payload));
}

juce::String readInputField (const juce::var& payload, const char* field)
{
    // A missing or non-object input and an absent field all give an empty string, so the
    // controller receives an empty name rather than an error.
    const auto input = payload.getProperty ("input", {});
    return input.isObject() ? readOptionalString (input, field).value_or (juce::String()) : juce::String();
}

void cancelCalibration (Services& services)
{
    cancelLatencyCalibration (services.calibrator, services.recorder);
}

void handleRecordSessionOpen (const Request& request)
{
    auto& recorder = request.services.recorder;
    if (recorder.hasSession())
    {
        // Calibration runs on the recorder's session, so it is cancelled while that session is
        // still there to be left in order.
        cancelCalibration (request.services);
        recorder.closeSession (recorder.currentSessionId());
    }

    // This stands outside the check above: opening gives up a take in review even when no session
    // was open.
    recorder.discardReviewedTake();
    const auto typeName = readInputField (request.payload, "typeName");
    const auto deviceName = readInputField (request.payload, "deviceName");
    const auto folder = projectWorkDir (request.services.currentProjectPath, "recordings");
    // The callbacks go in before the session opens, so whatever the recorder reports from inside
    // openSession already reaches the new ones, with the new folder.
    installSessionCallbacks (request, folder);
    const auto sessionId = recorder.openSession (folder, typeName, deviceName);
    logMessage (logInfo, tag, "RECORD_SESSION_OPEN session=" + sessionId + " device=" + deviceName);
    broadcastRecordSessionState (request.replies, recorder);
}

void handleRecordSessionClose (const Request& request)
{
    auto& recorder = request.services.recorder;
    const auto sessionId = readOptionalString (request.payload, "sessionId").value_or (juce::String());
    // A close naming another session changes nothing: if B has replaced A, a late close for A
    // leaves B open and is answered with B's state. An empty id passes this check and is logged as
    // the current session.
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
    // A field without a number, an infinity or a NaN gives the fallback; only finite values reach
    // the conversion.
    if (! value || ! std::isfinite (*value))
        return fallback;
    // The fraction is dropped towards zero, so 2.7 gives 2 and -2.7 gives -2. Limiting comes
    // before the cast because converting a double outside int's range is undefined: 5e9 becomes
    // 1000000000.
    return (int) juce::jlimit (-1.0e9, 1.0e9, std::trunc (*value));
}

juce::StringArray readTrackIds (const juce::var& payload)
{
    juce::StringArray ids;
    // The pointer stays valid after the temporary var has gone because the payload shares the same
    // reference-counted array. Elements that are not strings are skipped, with order and
    // duplicates kept: ["a", 3, "b"] gives a and b. A missing list gives an empty one.
    if (const auto* array = payload.getProperty ("trackIds", {}).getArray())
        for (const auto& element : *array)
            if (element.isString())
                ids.add (element.toString());
    return ids;
}

void startKeepingReviewUntilStarted (const Request& request, const juce::String& sessionId)
{
    auto& recorder = request.services.recorder;
    // Each start gets a new id of its own; later requests on the take are matched against a
    // recording id, not the name.
    const bool started = recorder.startTake (sessionId, "capture-" + juce::Uuid().toDashedString().toLowerCase(),
                                             nextRecordingName (request.services.project));
    // The old take is still in review while startTake runs, so its answer must be known before
    // anything is discarded.
    if (started)
        recorder.discardReviewedTake();
}

/** Runs a known action; false for an unknown one. */
bool runSessionAction (const Request& request, const juce::String& sessionId, const juce::String& action)
{
    auto& recorder = request.services.recorder;
    const auto& p = request.payload;
    // Absent values fall back to the first channel, one channel, no count-in, a backing gain of
    // 1.0 and an input gain of 0 dB. An absent mode is passed as an empty string, and an absent
    // roundTripMs as no value at all, which differs from 0.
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
        // Discarding gives the take up before the session leaves review. A commit instead releases
        // the take, since its file then belongs to the library.
        recorder.discardReviewedTake();
        recorder.returnToIdle (sessionId);
    }
    else
        return false;
    // True means the action was known, not that the controller accepted it. The state broadcast
    // that follows shows what is now in force.
    return true;
}

void handleRecordSessionControl (const Request& request)
{
    const auto sessionId = readRequiredNonEmptyString (request.payload, "sessionId");
    const auto action = readRequiredNonEmptyString (request.payload, "action");
    if (! sessionId || ! action)
        return;

    auto& recorder = request.services.recorder;
    // The match is strict, unlike in a close request, and a stale request is only logged, without
    // a state in reply.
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

void handleRecordCalibrateStart (const Request& request)
{
    auto& services = request.services;
    auto& recorder = services.recorder;
    auto& calibrator = services.calibrator;
    if (! recorder.hasSession())
        return broadcastCalibrateFailed (request.replies, "Open the record window before calibrating.");
    // Only idle will do: a take in review or a session in error blocks calibration just as a
    // running take does.
    if (recorder.getState().status != RecordStatus::idle)
        return broadcastCalibrateFailed (request.replies, "Finish the current take before calibrating.");
    if (calibrator.isRunning())
        return broadcastCalibrateFailed (request.replies, "A calibration is already running");

    const auto error = startLatencyCalibration ({ calibrator, recorder, services.longJobs, services.engine.getFormatManager() },
                                                request.replies);
    // An empty string means the run has started, so "measuring" is never announced for a start
    // that failed.
    if (error.isNotEmpty())
        return broadcastCalibrateFailed (request.replies, error);
    logMessage (logInfo, tag, "RECORD_CALIBRATE_START");
    broadcastCalibrateState (request.replies, "measuring", 0, LatencyCalibrator::clickCount, 0.0, {});
}

void handleRecordCalibrateCancel (const Request& request)
{
    cancelCalibration (request.services);
    // "idle" is sent whether or not a run was under way, so a repeated cancel gets the same
    // answer.
    broadcastCalibrateState (request.replies, "idle", 0, LatencyCalibrator::clickCount, 0.0, {});
}

// RECORD_INPUT_LEVEL has no handler because it only goes out, from the input level callback. The
// stereo and commit handlers wait while a job holds the take in review.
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

RouteFamily recordRoutes()
{
    return makeRouteFamily ("RECORD", routes);
}

} // namespace quorvalen
