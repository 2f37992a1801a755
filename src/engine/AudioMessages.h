#pragma once

#include "engine/AudioDeviceSnapshot.h"

#include <juce_core/juce_core.h>

namespace quorvalen
{
class BridgeServer;
class AudioEngine;

/** The "AUDIO_DEVICES_LIST" payload. */
juce::var buildAudioDevicesListPayload (const AudioDeviceSnapshot& snapshot, bool scanInProgress);

/** Broadcasts the list; with `onlyIfChanged` an identical list is not sent again. */
void broadcastAudioDevicesList (BridgeServer& bridge, const juce::var& payload, bool onlyIfChanged);

/** The "ENGINE_AUDIO_STATUS" payload. */
juce::var buildEngineAudioStatusPayload (const AudioEngine& engine);

} // namespace quorvalen
