#pragma once

#include "engine/AudioDeviceSnapshot.h"

#include <juce_core/juce_core.h>

namespace quorvalen
{
class BridgeServer;
class AudioEngine;

/** The "AUDIO_DEVICES_LIST" payload; "scanInProgress" only when a full rescan follows. */
juce::var buildAudioDevicesListPayload (const AudioDeviceSnapshot& snapshot, bool scanInProgress);

/** Broadcasts the list; with `onlyIfChanged` a list whose JSON text equals the
    last one sent is not sent again. Every send remembers its text.
    Thread: message (the last sent text is the process's one copy). */
void broadcastAudioDevicesList (BridgeServer& bridge, const juce::var& payload, bool onlyIfChanged);

/** The "ENGINE_AUDIO_STATUS" payload: "ready" while an output is open, else "no_device". */
juce::var buildEngineAudioStatusPayload (const AudioEngine& engine);

/** The "AUDIO_DEVICE_CHANGED" payload: the requested names (null when empty),
    "ok", and "error" when it failed. */
juce::var buildAudioDeviceChangedPayload (const juce::String& typeName, const juce::String& deviceName,
                                          const juce::String& error);

} // namespace quorvalen
