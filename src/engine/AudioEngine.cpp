#include "engine/AudioEngine.h"

#include "core/Logger.h"
#include "plugins/PluginCatalogue.h"

namespace quorvalen
{

AudioEngine::AudioEngine() = default;

AudioEngine::~AudioEngine()
{
    shutdown();
}

void AudioEngine::initialiseGraph()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (graphInitialised)
        return;

    player.setSource (&mixer);
    graphInitialised = true;
}

juce::String AudioEngine::openOutputDevice (const juce::String& typeName, const juce::String& deviceName)
{
    JUCE_ASSERT_MESSAGE_THREAD
    juce::String error;
    fellBackToDefault = false;

    if (typeName.isNotEmpty() && deviceName.isNotEmpty())
    {
        deviceManager.setCurrentAudioDeviceType (typeName, true);
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.outputDeviceName = deviceName;
        setup.useDefaultOutputChannels = true;
        error = deviceManager.initialise (0, 2, nullptr, false, deviceName, &setup);

        if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
            error = "no device named '" + deviceName + "' of type '" + typeName + "'";

        if (error.isNotEmpty())
        {
            logMessage (logWarn, "audio", "preferred output unavailable (" + error + "); falling back to the system default");
            fellBackToDefault = true;
        }
    }

    if (deviceManager.getCurrentAudioDevice() == nullptr)
    {
        error = deviceManager.initialiseWithDefaultDevices (0, 2);
        if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
            error = "no output device available";
    }

    const bool opened = error.isEmpty();
    if (opened)
    {
        deviceManager.addAudioCallback (&player);
        deviceManager.addChangeListener (this);
        auto* device = deviceManager.getCurrentAudioDevice();
        logMessage (logInfo, "audio", "output open: type='" + device->getTypeName() + "' name='" + device->getName()
                                          + "' rate=" + juce::String (device->getCurrentSampleRate())
                                          + " block=" + juce::String (device->getCurrentBufferSizeSamples()));
    }

    deviceReady.store (opened, std::memory_order_relaxed);
    return error;
}

AudioDeviceSnapshot AudioEngine::getDeviceSnapshot() const
{
    AudioDeviceSnapshot snapshot;

    for (auto* type : deviceManager.getAvailableDeviceTypes())
        snapshot.types.push_back ({ type->getTypeName(), type->getDeviceNames (false) });

    snapshot.currentTypeName = deviceManager.getCurrentAudioDeviceType();
    snapshot.fellBackToDefault = fellBackToDefault;

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        snapshot.currentDeviceName = device->getName();
        snapshot.currentSampleRate = device->getCurrentSampleRate();
        snapshot.currentBufferSize = device->getCurrentBufferSizeSamples();
        snapshot.outputChannelCount = device->getActiveOutputChannels().countNumberOfSetBits();
        snapshot.bitDepth = device->getCurrentBitDepth();
        if (snapshot.currentSampleRate > 0)
            snapshot.outputLatencyMs = 1000.0 * device->getOutputLatencyInSamples() / snapshot.currentSampleRate;
    }

    return snapshot;
}

void AudioEngine::setSafetyLimiterEnabled (bool enabled, bool immediate)
{
    safetyLimiterTarget.store (enabled, std::memory_order_relaxed);
}

void AudioEngine::setMixGlueAmount (float amount, bool immediate)
{
    mixGlueTarget.store (amount, std::memory_order_relaxed);
}

void AudioEngine::setKeepAwake (bool shouldKeepAwake)
{
    keepAwake.store (shouldKeepAwake, std::memory_order_relaxed);
}

PluginCatalogue& AudioEngine::getPluginCatalogue()
{
    if (pluginCatalogue == nullptr)
        pluginCatalogue = std::make_unique<PluginCatalogue>();
    return *pluginCatalogue;
}

void AudioEngine::shutdown()
{
    if (isShutDown)
        return;
    isShutDown = true;

    deviceManager.removeAudioCallback (&player);
    deviceManager.removeChangeListener (this);
    player.setSource (nullptr);
    mixer.removeAllInputs();
    deviceManager.closeAudioDevice();
    deviceReady.store (false, std::memory_order_relaxed);
}

void AudioEngine::changeListenerCallback (juce::ChangeBroadcaster*)
{
    if (onDevicesChanged)
        onDevicesChanged();
}

} // namespace quorvalen
