#pragma once

#include "engine/AudioDeviceSnapshot.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <atomic>
#include <functional>
#include <memory>

namespace quorvalen
{
class PluginCatalogue;

/** The one engine object: output device, mixer of engine sources and the
    engine-wide switches. Owned by the backend body for the process's life. */
class AudioEngine : private juce::ChangeListener
{
public:
    AudioEngine();
    ~AudioEngine() override;

    // Thread: message.
    /** Connects the mixer to the player; the device is opened separately. */
    void initialiseGraph();

    /** Opens the preferred output (type and name both set), else the system
        default. Returns an error text, empty on success. */
    juce::String openOutputDevice (const juce::String& typeName, const juce::String& deviceName);

    AudioDeviceSnapshot getDeviceSnapshot() const;
    bool isDeviceReady() const noexcept { return deviceReady.load (std::memory_order_relaxed); }

    void setSafetyLimiterEnabled (bool enabled, bool immediate);
    void setMixGlueAmount (float amount, bool immediate);
    void setKeepAwake (bool shouldKeepAwake);
    bool isKeepAwake() const noexcept { return keepAwake.load (std::memory_order_relaxed); }

    /** The catalogue of known plugins, created on first use. */
    PluginCatalogue& getPluginCatalogue();

    /** Stops callbacks and closes the device; safe to call twice. */
    void shutdown();

    /** Called on the message thread when the system's device list changes. */
    std::function<void()> onDevicesChanged;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    mutable juce::AudioDeviceManager deviceManager;  // its queries scan lazily
    juce::MixerAudioSource mixer;
    juce::AudioSourcePlayer player;
    std::unique_ptr<PluginCatalogue> pluginCatalogue;

    std::atomic<bool> deviceReady { false };
    std::atomic<bool> keepAwake { false };
    std::atomic<bool> safetyLimiterTarget { true };
    std::atomic<float> mixGlueTarget { 0.0f };
    bool graphInitialised = false;
    bool isShutDown = false;
    bool fellBackToDefault = false;

    JUCE_DECLARE_NON_COPYABLE (AudioEngine)
};

} // namespace quorvalen
