// The AUDIO request family: device list and selection, keep-awake, the
// engine-wide stop and scratch settings, and file probes. Replies are
// broadcasts; settings requests have none.
#include "core/BridgeServer.h"
#include "core/DispatchContext.h"
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "core/RequestFamilies.h"
#include "engine/AudioEngine.h"
#include "engine/AudioFileProbeJob.h"
#include "engine/AudioMessages.h"
#include "engine/clips/ClipPlayer.h"
#include "scratch/ScratchEngine.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
constexpr double defaultStopSeconds = 0.6;
constexpr double defaultBackspinSpeed = 6.0;
constexpr double defaultBackspinCurve = 3.0;
constexpr double defaultBrakeCurve = 2.0;

juce::String threeDecimals (double value)
{
    return juce::String (value, 3);
}

void broadcastCurrentDeviceList (AudioEngine& engine, BridgeServer& bridge, bool scanInProgress, bool onlyIfChanged)
{
    broadcastAudioDevicesList (bridge, buildAudioDevicesListPayload (engine.getDeviceSnapshot(), scanInProgress),
                               onlyIfChanged);
}

void handleAudioDevicesRequest (const juce::var& payload, AudioEngine& engine, BridgeServer& bridge)
{
    const bool refresh = readOptionalBool (payload, "refresh").value_or (false);

    if (refresh)
    {
        engine.rescanDevices();
        broadcastCurrentDeviceList (engine, bridge, false, false);
        return;
    }

    // The first request answers at once from what the manager already knows and
    // again once the slower full scan has run.
    const bool scanned = engine.hasScannedDevices();
    broadcastCurrentDeviceList (engine, bridge, ! scanned, false);
    engine.clearFellBackToDefault();

    if (! scanned)
        juce::MessageManager::callAsync ([&engine, &bridge]
                                         {
                                             engine.rescanDevices();
                                             broadcastCurrentDeviceList (engine, bridge, false, false);
                                         });
}

void handleAudioDeviceSelect (const juce::var& payload, AudioEngine& engine, BridgeServer& bridge)
{
    const auto typeName = readOptionalString (payload, "typeName").value_or (juce::String());
    const auto deviceName = readOptionalString (payload, "deviceName").value_or (juce::String());

    const auto error = engine.selectOutputDevice (typeName, deviceName);
    bridge.broadcast ("AUDIO_DEVICE_CHANGED", buildAudioDeviceChangedPayload (typeName, deviceName, error));

    if (error.isEmpty())
        broadcastCurrentDeviceList (engine, bridge, false, true);

    bridge.broadcast ("ENGINE_AUDIO_STATUS", buildEngineAudioStatusPayload (engine));
    logMessage (logInfo, "audio", "device select type=" + typeName + " name=" + deviceName
                                      + (error.isEmpty() ? juce::String (" ok") : " fail: " + error));
}

void handleAudioKeepAwakeSet (const juce::var& payload, AudioEngine& engine)
{
    const bool enabled = readOptionalBool (payload, "enabled").value_or (false);
    engine.setKeepAwake (enabled);
    logMessage (logInfo, "audio", juce::String ("keep-awake set to ") + (enabled ? "on" : "off"));
}

void handleScratchRealismSet (const juce::var& payload, ScratchEngine& scratch)
{
    const auto levelName = readOptionalString (payload, "level");
    if (! levelName)
        return;

    const juce::StringArray levelNames { "off", "medium", "high" };
    const int level = levelNames.indexOf (*levelName);  // case-sensitive
    if (level < 0)
        return;

    scratch.setScratchRealism (level);
    logMessage (logInfo, "bridge", "recv SCRATCH_REALISM_SET level=" + *levelName);
}

void handleBackspinSettingsSet (const juce::var& payload, ClipPlayer& clips)
{
    const double seconds = readOptionalNumber (payload, "seconds").value_or (defaultStopSeconds);
    const double speed = readOptionalNumber (payload, "speed").value_or (defaultBackspinSpeed);
    const double curve = readOptionalNumber (payload, "curve").value_or (defaultBackspinCurve);
    logMessage (logInfo, "bridge", "recv BACKSPIN_SETTINGS_SET seconds=" + threeDecimals (seconds) + " speed="
                                       + threeDecimals (speed) + " curve=" + threeDecimals (curve));
    clips.setBackspinDefaults (seconds, speed, curve);
}

void handleBrakeSettingsSet (const juce::var& payload, ClipPlayer& clips)
{
    const double seconds = readOptionalNumber (payload, "seconds").value_or (defaultStopSeconds);
    const double curve = readOptionalNumber (payload, "curve").value_or (defaultBrakeCurve);
    logMessage (logInfo, "bridge", "recv BRAKE_SETTINGS_SET seconds=" + threeDecimals (seconds) + " curve="
                                       + threeDecimals (curve));
    clips.setBrakeDefaults (seconds, curve);
}

void handleAudioFileProbe (const juce::var& payload, AudioEngine& engine, BridgeServer& bridge, juce::ThreadPool& pool)
{
    // Both are read before either is tested, so each missing one is warned about.
    const auto requestId = readRequiredNonEmptyString (payload, "requestId");
    const auto filePath = readRequiredNonEmptyString (payload, "filePath");
    if (! requestId || ! filePath)
    {
        logMessage (logWarn, "bridge", "AUDIO_FILE_PROBE missing requestId/filePath");
        return;
    }

    logMessage (logDebug, "bridge", "recv AUDIO_FILE_PROBE id=" + *requestId + " path=" + *filePath);
    pool.addJob (new AudioFileProbeJob (*requestId, *filePath, engine.getFormatManager(), bridge), true);
}

juce::String fieldTextOr (const juce::var& payload, const char* field, const char* whenAbsent)
{
    const auto text = payloadFieldText (payload, field);
    return text.isEmpty() ? juce::String (whenAbsent) : text;
}
} // namespace

bool dispatchAudioMessages (DispatchContext& context)
{
    const auto& type = context.type;
    const auto& payload = context.payload;

    if (type == "AUDIO_DEVICES_REQUEST")
    {
        logMessage (logDebug, "bridge", "recv AUDIO_DEVICES_REQUEST refresh=" + fieldTextOr (payload, "refresh", "false"));
        handleAudioDevicesRequest (payload, context.engine, context.bridge);
    }
    else if (type == "AUDIO_DEVICE_SELECT")
    {
        logMessage (logInfo, "bridge", "recv AUDIO_DEVICE_SELECT type=" + payloadFieldText (payload, "typeName")
                                           + " name=" + payloadFieldText (payload, "deviceName"));
        handleAudioDeviceSelect (payload, context.engine, context.bridge);
    }
    else if (type == "AUDIO_KEEP_AWAKE_SET")
    {
        logMessage (logInfo, "bridge", "recv AUDIO_KEEP_AWAKE_SET enabled=" + fieldTextOr (payload, "enabled", "0"));
        handleAudioKeepAwakeSet (payload, context.engine);
    }
    else if (type == "BRAKE_SETTINGS_SET")
    {
        handleBrakeSettingsSet (payload, context.clipPlayer);
    }
    else if (type == "BACKSPIN_SETTINGS_SET")
    {
        handleBackspinSettingsSet (payload, context.clipPlayer);
    }
    else if (type == "SCRATCH_REALISM_SET")
    {
        handleScratchRealismSet (payload, context.scratch);
    }
    else if (type == "AUDIO_FILE_PROBE")
    {
        handleAudioFileProbe (payload, context.engine, context.bridge, context.pool);
    }
    else
    {
        return false;
    }

    return true;
}

} // namespace quorvalen
