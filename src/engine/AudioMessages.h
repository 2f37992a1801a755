#pragma once

#include "engine/AudioDeviceSnapshot.h"

#include <juce_core/juce_core.h>

namespace quorvalen
{
class Replies;
class AudioEngine;

/** Whether a full device rescan is still to come after this list. */
enum class DeviceScan
{
    done,
    inProgress
};

/** Whether a list equal to the last one sent goes out again. */
enum class ListRepeat
{
    always,
    onlyIfChanged
};

/** The "AUDIO_DEVICES_LIST" payload; "scanInProgress" only when a full rescan follows. */
juce::var buildAudioDevicesListPayload (const AudioDeviceSnapshot& snapshot, DeviceScan scan);

/** Broadcasts the list, or nothing when `repeat` allows only a change and its
    JSON text equals the last one sent. Every send remembers its text.
    Thread: message (the last sent text is the process's one copy). */
void broadcastAudioDevicesList (Replies& replies, const juce::var& payload, ListRepeat repeat);

/** The "ENGINE_AUDIO_STATUS" payload: "ready" while an output is open, else "no_device". */
juce::var buildEngineAudioStatusPayload (const AudioEngine& engine);

/** The "AUDIO_DEVICE_CHANGED" payload: the requested names (null when empty),
    "ok", and "error" when it failed. */
juce::var buildAudioDeviceChangedPayload (const juce::String& typeName, const juce::String& deviceName,
                                          const juce::String& error);

} // namespace quorvalen
