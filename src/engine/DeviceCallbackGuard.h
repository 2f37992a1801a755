#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <atomic>

namespace quorvalen
{

/** The audio callback registered with the device manager. It hands each
    device block to the head of the output chain (it plays the part of a source
    player, without the player's lock and gain ramp) and tracks whether the
    device runs, for the watchdog.

    Thread: the device's (the framework calls start and stop on the message
    thread, or on the device's own thread when the device goes away). */
class DeviceCallbackGuard : public juce::AudioIODeviceCallback
{
public:
    /** Channels beyond this are left silent: a juce::AudioBuffer that refers to
        more channels allocates. */
    static constexpr int maxOutputChannels = 31;

    explicit DeviceCallbackGuard (juce::AudioSource& outputHead);

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;
    void audioDeviceError (const juce::String& errorMessage) override;

    /** Thread: any. True between a device start and its stop or error. */
    bool isRunning() const noexcept { return running.load (std::memory_order_relaxed); }

    /** Thread: any. The thread of the latest device block (null before any),
        for diagnostics and for tests that watch the audio thread. */
    juce::Thread::ThreadID getCallbackThreadId() const noexcept { return callbackThread.load (std::memory_order_relaxed); }

private:
    juce::AudioSource& head;
    std::atomic<bool> running { false };
    std::atomic<juce::Thread::ThreadID> callbackThread { nullptr };
};

} // namespace quorvalen
