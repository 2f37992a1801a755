#include "engine/AudioEngine.h"

#include "core/Logger.h"
#include "plugins/PluginCatalogue.h"

#include <cmath>

namespace quorvalen
{

// The output-device half of the engine (opening, switching, the change
// listener, the watchdog) is in AudioEngineDevices.cpp; the track graph's
// operations (effects, automation, beat repeat, retirement) in AudioEngineGraph.cpp.

AudioEngine::AudioEngine()
{
    graph.setPositionSource (&masterClock.samplePosition);
    graph.setPlayHead (&playHead);
    metering.setPluginLatencySource (&graph.getMaximumPluginLatencySource());
}

AudioEngine::~AudioEngine()
{
    shutdown();
}

void AudioEngine::initialiseGraph()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (graphInitialised || isShutDown)
        return;

    formatManager.registerBasicFormats();
    readAheadThread.startThread();

    mixer.addInput (&masterClock);
    mixer.addInput (&calibrationClicks);
    reclaimTimer.startTimer (reclaimIntervalMs);
    graphInitialised = true;
}

void AudioEngine::shutdown()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (isShutDown)
        return;
    isShutDown = true;

    deviceWatchdog.stopTimer();
    reclaimTimer.stopTimer();
    masterClock.gateTarget.store (1.0f, std::memory_order_relaxed);
    masterClock.gateFadeComplete.store (false, std::memory_order_relaxed);
    activity.transportRunning.store (false, std::memory_order_relaxed);

    deviceManager.removeChangeListener (&deviceChangeListener);
    deviceManager.removeAudioCallback (&callbackGuard);

    // The sources and the graph are torn down only after the callback is gone,
    // so no block is in progress and each collect below frees everything: the
    // sources are released before they are destroyed with the engine.
    mixer.removeAllInputs();
    mixer.collect();
    graph.clear();

    // The graph no longer names any of these.
    trackAutomations.clear();
    beatRepeatRegions.clear();
    beatRepeatSchedules.clear();

    deviceManager.closeAudioDevice();
    readAheadThread.stopThread (readAheadStopTimeoutMs);
}

//==============================================================================
void AudioEngine::setMasterVolume (float volume)
{
    metering.setMasterVolume (std::isfinite (volume) ? juce::jlimit (0.0f, 1.0f, volume) : 0.0f);
}

void AudioEngine::setBpm (double bpm)
{
    metronome.setBpm (bpm);
    if (bpm > 0.0)
        playHead.setBpm (bpm);
}

void AudioEngine::setMetronomeEnabled (bool enabled)
{
    metronome.setEnabled (enabled);
}

void AudioEngine::setMixGlueAmount (float amount, bool immediate)
{
    const float clamped = std::isfinite (amount) && amount > 0.0f ? juce::jmin (amount, 1.0f) : 0.0f;
    masterClock.setMixGlueAmount (clamped, immediate);
}

void AudioEngine::setSafetyLimiterEnabled (bool enabled, bool immediate)
{
    metering.setSafetyLimiterEnabled (enabled, immediate);
}

void AudioEngine::setBackingGain (float gain)
{
    masterClock.backingGain.store (std::isfinite (gain) ? juce::jlimit (0.0f, 1.0f, gain) : 0.0f,
                                   std::memory_order_relaxed);
}

//==============================================================================
double AudioEngine::getPositionMs() const
{
    const double rateHz = masterClock.getSampleRateHz();
    if (! (rateHz > 0.0))
        return 0.0;

    return (double) masterClock.samplePosition.load (std::memory_order_relaxed) / rateHz * 1000.0;
}

bool AudioEngine::isPlaying() const
{
    return activity.transportRunning.load (std::memory_order_relaxed);
}

void AudioEngine::takeMasterPeaks (float& peakL, float& peakR)
{
    metering.takePeaks (peakL, peakR);
}

void AudioEngine::startCountIn (int beats)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const double bpm = metronome.getBpm();
    const double rateHz = masterClock.getSampleRateHz();

    // 60 x beats x rate is an integer for integer rates, so dividing last keeps
    // exact lengths exact (4 beats at 100 bpm and 44.1 kHz: 105840 samples).
    int64_t lengthSamples = 0;
    if (beats > 0 && bpm > 0.0 && rateHz > 0.0)
        lengthSamples = (int64_t) (60.0 * beats * rateHz / bpm);

    metering.requestCountIn (lengthSamples);
}

void AudioEngine::cancelCountIn()
{
    JUCE_ASSERT_MESSAGE_THREAD
    metering.requestCountIn (0);
}

bool AudioEngine::isCountInActive() const
{
    return metering.getCountInRemainingSamples() > 0;
}

double AudioEngine::getCountInRemainingMs() const
{
    const double rateHz = masterClock.getSampleRateHz();
    if (! (rateHz > 0.0))
        return 0.0;

    return (double) metering.getCountInRemainingSamples() * 1000.0 / rateHz;
}

void AudioEngine::startCalibrationClicks (int count, double intervalMs, float gain)
{
    JUCE_ASSERT_MESSAGE_THREAD
    calibrationClicks.requestStart (count, intervalMs, gain);
}

void AudioEngine::stopCalibrationClicks()
{
    JUCE_ASSERT_MESSAGE_THREAD
    calibrationClicks.requestStop();
}

bool AudioEngine::isCalibrationClickRunning() const
{
    return calibrationClicks.isRunning();
}

int AudioEngine::getCalibrationClickCount() const
{
    return calibrationClicks.getEmittedCount();
}

juce::int64 AudioEngine::getCalibrationClickTime (int index) const
{
    return calibrationClicks.getClickTime (index);
}

//==============================================================================
std::unique_ptr<juce::AudioFormatReader> AudioEngine::createReaderFor (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    return std::unique_ptr<juce::AudioFormatReader> (formatManager.createReaderFor (file));
}

void AudioEngine::setBackspinDefaults (double seconds, double speed, double curve)
{
    JUCE_ASSERT_MESSAGE_THREAD
    backspinDefaultSeconds = seconds > 0.0 ? seconds : 0.0;
    backspinDefaultSpeed = juce::jlimit (2.0, 12.0, std::isfinite (speed) ? speed : 2.0);
    backspinDefaultCurve = juce::jlimit (1.0, 4.0, std::isfinite (curve) ? curve : 1.0);
    logMessage (logInfo, "engine", "setBackspinDefaults seconds=" + juce::String (backspinDefaultSeconds, 6)
                                       + " speed=" + juce::String (backspinDefaultSpeed, 6)
                                       + " curve=" + juce::String (backspinDefaultCurve, 6));
}

void AudioEngine::setBrakeDefaults (double seconds, double curve)
{
    JUCE_ASSERT_MESSAGE_THREAD
    brakeDefaultSeconds = seconds > 0.0 ? seconds : 0.0;
    brakeDefaultCurve = juce::jlimit (1.0, 4.0, std::isfinite (curve) ? curve : 1.0);
    logMessage (logInfo, "engine", "setBrakeDefaults seconds=" + juce::String (brakeDefaultSeconds, 6)
                                       + " curve=" + juce::String (brakeDefaultCurve, 6));
}

PluginCatalogue& AudioEngine::getPluginCatalogue()
{
    if (pluginCatalogue == nullptr)
        pluginCatalogue = std::make_unique<PluginCatalogue>();
    return *pluginCatalogue;
}

void AudioEngine::setScratchRealism (int level)
{
    if (level >= 0 && level <= 2)
        scratchRealism.store (level, std::memory_order_relaxed);
}

} // namespace quorvalen
