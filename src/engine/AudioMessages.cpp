/*
 * Builds the JSON payloads that describe audio devices and the engine's state, and broadcasts the
 * device list. The builders only read what they are given and leave sending to the caller. The
 * list has its own sender because it remembers the text of the last list sent, which lets a caller
 * skip an unchanged one. That memory is shared by the whole process and has no lock, so lists are
 * sent on the message thread only.
 */
#include "engine/AudioMessages.h"

#include "core/JsonWriter.h"
#include "core/Replies.h"
#include "engine/AudioEngine.h"

#include <juce_events/juce_events.h>

namespace quorvalen
{
namespace
{
// An empty text becomes JSON null, so the frontend can tell "none" from a name.
juce::var textOrNull (const juce::String& text)
{
    return text.isEmpty() ? juce::var() : juce::var (text);
}

std::string& lastSentDeviceListText()
{
    static std::string text;
    return text;
}
} // namespace

// Names are always present, null when empty, while numbers not above 0 and flags that are false
// are left out. A reader must take a missing field as unknown or false.
juce::var buildAudioDevicesListPayload (const AudioDeviceSnapshot& snapshot, DeviceScan scan)
{
    juce::Array<juce::var> types;
    for (const auto& type : snapshot.types)
    {
        juce::Array<juce::var> devices;
        for (const auto& name : type.outputDevices)
            devices.add (name);

        auto* entry = new juce::DynamicObject();
        entry->setProperty ("name", type.name);
        entry->setProperty ("devices", devices);
        // The var takes shared ownership of the raw object, which is freed with its last
        // reference.
        types.add (juce::var (entry));
    }

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("types", types);
    payload->setProperty ("currentTypeName", textOrNull (snapshot.currentTypeName));
    payload->setProperty ("currentDeviceName", textOrNull (snapshot.currentDeviceName));
    if (snapshot.currentSampleRate > 0)
        payload->setProperty ("currentSampleRate", snapshot.currentSampleRate);
    if (snapshot.currentBufferSize > 0)
        payload->setProperty ("currentBufferSize", snapshot.currentBufferSize);
    if (snapshot.outputLatencyMs > 0)
        payload->setProperty ("outputLatencyMs", snapshot.outputLatencyMs);
    if (snapshot.heuristicExtraLatencyMs > 0)
        payload->setProperty ("heuristicExtraLatencyMs", snapshot.heuristicExtraLatencyMs);
    if (snapshot.fellBackToDefault)
        payload->setProperty ("fellBackToDefault", true);
    // Also makes the text differ from that of a finished list, so the two never count as
    // unchanged.
    if (scan == DeviceScan::inProgress)
        payload->setProperty ("scanInProgress", true);
    return juce::var (payload);
}

void broadcastAudioDevicesList (Replies& replies, const juce::var& payload, ListRepeat repeat)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto text = toJson (payload, JsonLayout::oneLine);
    auto& last = lastSentDeviceListText();
    // Selecting the device already in use, for example, yields the same text as before and sends
    // nothing.
    if (repeat == ListRepeat::onlyIfChanged && text == last)
        return;

    // Recorded for both repeat modes, so onlyIfChanged compares with the last list sent, however
    // it was sent.
    last = text;
    replies.broadcast ("AUDIO_DEVICES_LIST", payload);
}

juce::var buildEngineAudioStatusPayload (const AudioEngine& engine)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("state", engine.isDeviceReady() ? "ready" : "no_device");
    return juce::var (payload);
}

// Echoes the names that were asked for, not those now in use, which the device list tells.
juce::var buildAudioDeviceChangedPayload (const juce::String& typeName, const juce::String& deviceName,
                                          const juce::String& error)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("typeName", textOrNull (typeName));
    payload->setProperty ("deviceName", textOrNull (deviceName));
    payload->setProperty ("ok", error.isEmpty());
    if (error.isNotEmpty())
        payload->setProperty ("error", error);
    return juce::var (payload);
}

} // namespace quorvalen
