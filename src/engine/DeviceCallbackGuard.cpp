/*
 * Gathers the device's usable output channels into one buffer and lets the head fill it in place,
 * so no audio is copied. Device start prepares the head with the device's block size and rate, and
 * stop releases it. Relaxed atomics publish the running state and callback thread to readers
 * elsewhere.
 */
#include "engine/DeviceCallbackGuard.h"

#include "core/CrashReport.h"
#include "core/Logger.h"

namespace quorvalen
{

DeviceCallbackGuard::DeviceCallbackGuard (juce::AudioSource& outputHead)
    : head (outputHead)
{
}

void DeviceCallbackGuard::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputChannelData,
                                                            int numOutputChannels, int numSamples,
                                                            const juce::AudioIODeviceCallbackContext&)
{
    // The device's library started this thread; a crash on it is the backend's own
    // (or a plugin's, whose block names it through its slot's crash note).
    markThreadAsBackends();
    callbackThread.store (juce::Thread::getCurrentThreadId(), std::memory_order_relaxed);

    float* channels[maxOutputChannels];
    int channelCount = 0;
    for (int i = 0; i < numOutputChannels; ++i)
    {
        // Null channels are skipped and the rest close up: outputs 0 and 2 with a null between
        // them become buffer channels 0 and 1.
        if (outputChannelData[i] == nullptr)
            continue;

        if (channelCount < maxOutputChannels)
            channels[channelCount++] = outputChannelData[i];
        else
            juce::FloatVectorOperations::clear (outputChannelData[i], numSamples);
    }

    if (channelCount == 0 || numSamples <= 0)
        return;

    // The buffer refers to the device's own memory through the pointer array, so both need to last
    // only for this call.
    juce::AudioBuffer<float> buffer (channels, channelCount, numSamples);
    head.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, numSamples));
}

void DeviceCallbackGuard::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // Set before the null check, so a start without a device still counts as running, though the
    // head is not prepared.
    running.store (true, std::memory_order_relaxed);

    if (device == nullptr)
        return;

    head.prepareToPlay (device->getCurrentBufferSizeSamples(), device->getCurrentSampleRate());
    logMessage (logInfo, "audio", "device callback started: '" + device->getName() + "'");
}

void DeviceCallbackGuard::audioDeviceStopped()
{
    running.store (false, std::memory_order_relaxed);
    head.releaseResources();
    logMessage (logInfo, "audio", "device callback stopped");
}

void DeviceCallbackGuard::audioDeviceError (const juce::String& errorMessage)
{
    // Only the flag changes here; the head's resources are released in audioDeviceStopped.
    running.store (false, std::memory_order_relaxed);
    logMessage (logError, "audio", "device error: " + errorMessage);
}

} // namespace quorvalen
