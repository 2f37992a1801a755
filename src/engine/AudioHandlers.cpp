// The AUDIO request family: device list and selection, keep-awake, the
// default stop lengths of clips, and file probes. Replies are
// broadcasts; settings requests have none.
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/Replies.h"
#include "core/Services.h"
#include "engine/AudioEngine.h"
#include "engine/EngineRoutes.h"
#include "engine/AudioFileProbeJob.h"
#include "engine/AudioMessages.h"
#include "engine/clips/ClipPlayer.h"
// Handlers may reach the owners they call; the probe job itself sees only a function.

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
// Each setting falls back on its own when the payload gives no number for it: a backspin request
// with only seconds 1.2 becomes 1.2, 6.0, 3.0. Both kinds of stop share the 0.6 seconds.
constexpr double defaultStopSeconds = 0.6;
constexpr double defaultBackspinSpeed = 6.0;
constexpr double defaultBackspinCurve = 3.0;
constexpr double defaultBrakeCurve = 2.0;

juce::String threeDecimals (double value)
{
    return juce::String (value, 3);
}

// Takes the snapshot at the moment of the call, so call it after any change or rescan the list
// should show. The scan state only decides whether the payload carries scanInProgress.
void broadcastCurrentDeviceList (AudioEngine& engine, Replies& replies, DeviceScan scan, ListRepeat repeat)
{
    broadcastAudioDevicesList (replies, buildAudioDevicesListPayload (engine.getDeviceSnapshot(), scan), repeat);
}

// Answers with one list or two. A refresh scans first and sends one finished list; a plain request
// sends what is known, then a second list if no scan had been made yet.
void handleAudioDevicesRequest (const Request& request)
{
    auto& engine = request.services.engine;
    auto& replies = request.replies;
    const bool refresh = readLenientBool (request.payload, "refresh").value_or (false);

    if (refresh)
    {
        // The scan runs within this call, so the caller waits for it and the list that follows
        // already shows its outcome.
        engine.rescanDevices();
        broadcastCurrentDeviceList (engine, replies, DeviceScan::done, ListRepeat::always);
        return;
    }

    // The first request answers at once from what the manager already knows and
    // again once the slower full scan has run.
    const bool scanned = engine.hasScannedDevices();
    // Sent with ListRepeat::always because a request expects an answer even when nothing has
    // changed since the last list.
    broadcastCurrentDeviceList (engine, replies, scanned ? DeviceScan::done : DeviceScan::inProgress, ListRepeat::always);
    // Cleared only after the list is built, so a fallback can still be reported in it once.
    // Clearing it earlier would drop fellBackToDefault from that answer. The refresh branch
    // returns above and leaves the flag alone.
    engine.clearFellBackToDefault();

    if (! scanned)
        juce::MessageManager::callAsync ([&engine, &replies]
                                         {
                                             // Runs from the message queue after this handler has
                                             // returned, which lets the first list go out before
                                             // the slow scan starts. The second list lacks
                                             // scanInProgress, which tells the frontend that the
                                             // wait is over.
                                             engine.rescanDevices();
                                             broadcastCurrentDeviceList (engine, replies, DeviceScan::done, ListRepeat::always);
                                         });
}

// Sends up to three replies in a fixed order: the outcome of the selection, the device list if it
// succeeded and differs from the last one sent, then the engine's status. A missing type or device
// name is passed on as an empty string.
void handleAudioDeviceSelect (const Request& request)
{
    const auto& payload = request.payload;
    auto& engine = request.services.engine;
    auto& replies = request.replies;
    const auto typeName = readLenientString (payload, "typeName").value_or (juce::String());
    const auto deviceName = readLenientString (payload, "deviceName").value_or (juce::String());

    // An empty error text means success; the reply's ok field, the list below and the log line all
    // go by it.
    const auto error = engine.selectOutputDevice (typeName, deviceName);
    replies.broadcast ("AUDIO_DEVICE_CHANGED", buildAudioDeviceChangedPayload (typeName, deviceName, error));

    if (error.isEmpty())
        broadcastCurrentDeviceList (engine, replies, DeviceScan::done, ListRepeat::onlyIfChanged);

    // Sent after a failure too, since a failed selection may also have changed whether a device is
    // ready.
    replies.broadcast ("ENGINE_AUDIO_STATUS", buildEngineAudioStatusPayload (engine));
    logMessage (logInfo, "audio", "device select type=" + clientText (typeName) + " name=" + clientText (deviceName)
                                      + (error.isEmpty() ? juce::String (" ok") : " fail: " + error));
}

void handleAudioKeepAwakeSet (const Request& request)
{
    // A request without a readable flag turns keep-awake off.
    const bool enabled = readLenientBool (request.payload, "enabled").value_or (false);
    request.services.engine.setKeepAwake (enabled);
    logMessage (logInfo, "audio", juce::String ("keep-awake set to ") + (enabled ? "on" : "off"));
}

void handleBackspinSettingsSet (const Request& request)
{
    const auto& payload = request.payload;
    const double seconds = readLenientNumber (payload, "seconds").value_or (defaultStopSeconds);
    const double speed = readLenientNumber (payload, "speed").value_or (defaultBackspinSpeed);
    const double curve = readLenientNumber (payload, "curve").value_or (defaultBackspinCurve);
    // Logged here instead of by the route, so the line shows the values in force after the
    // defaults are filled in, such as seconds=0.600 for an empty payload.
    logMessage (logInfo, "bridge", "recv BACKSPIN_SETTINGS_SET seconds=" + threeDecimals (seconds) + " speed="
                                       + threeDecimals (speed) + " curve=" + threeDecimals (curve));
    // The numbers go on as read: no range is checked here, so limits are up to the receiver.
    request.services.clips.setBackspinDefaults (seconds, speed, curve);
}

void handleBrakeSettingsSet (const Request& request)
{
    const auto& payload = request.payload;
    const double seconds = readLenientNumber (payload, "seconds").value_or (defaultStopSeconds);
    const double curve = readLenientNumber (payload, "curve").value_or (defaultBrakeCurve);
    logMessage (logInfo, "bridge", "recv BRAKE_SETTINGS_SET seconds=" + threeDecimals (seconds) + " curve="
                                       + threeDecimals (curve));
    request.services.clips.setBrakeDefaults (seconds, curve);
}

// Only checks and queues; the file is opened on a pool job, so a slow disk doesn't hold up this
// thread. The AUDIO_FILE_PROBED reply comes later and carries the request id, by which the
// frontend can match it.
void handleAudioFileProbe (const Request& request)
{
    const auto& payload = request.payload;
    // Both are read before either is tested, so each missing one is warned about.
    const auto requestId = readRequiredNonEmptyString (payload, "requestId");
    const auto filePath = readRequiredNonEmptyString (payload, "filePath");
    // Without both values there is no reply at all, only the warning.
    if (! requestId || ! filePath)
    {
        logMessage (logWarn, "bridge", "AUDIO_FILE_PROBE missing requestId/filePath");
        return;
    }

    logMessage (logDebug, "bridge", "recv AUDIO_FILE_PROBE id=" + clientText (*requestId) + " path=" + clientText (*filePath));
    auto& services = request.services;
    queueAudioFileProbe (services.pool, *requestId, *filePath, services.engine.getFormatManager(), request.replies,
                         services.findDecodedCopy);
}

// Routes with a logging template are logged by the table; the brake, backspin and probe handlers
// write their own line. The entries with a null handler are messages the backend sends and takes
// no request for.
constexpr Route routes[] = {
    Route { "AUDIO_DEVICES_REQUEST", handleAudioDevicesRequest }
        .logging (logDebug, "recv AUDIO_DEVICES_REQUEST refresh={refresh|false}"),
    Route { "AUDIO_DEVICE_SELECT", handleAudioDeviceSelect }
        .logging (logInfo, "recv AUDIO_DEVICE_SELECT type={typeName} name={deviceName}"),
    Route { "AUDIO_KEEP_AWAKE_SET", handleAudioKeepAwakeSet }.logging (logInfo, "recv AUDIO_KEEP_AWAKE_SET enabled={enabled|0}"),
    { "BRAKE_SETTINGS_SET", handleBrakeSettingsSet },
    { "BACKSPIN_SETTINGS_SET", handleBackspinSettingsSet },
    { "AUDIO_FILE_PROBE", handleAudioFileProbe },
    // Sent by the 60 Hz telemetry timer.
    { "MASTER_LEVEL", nullptr, {}, {}, periodicTelemetry },
    { "TRACK_LEVELS", nullptr, {}, {}, periodicTelemetry },
};
} // namespace

RouteFamily audioRoutes()
{
    return makeRouteFamily ("AUDIO", routes);
}

} // namespace quorvalen
