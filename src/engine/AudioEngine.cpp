#include "engine/AudioEngine.h"
#include "core/Logger.h"
#include "core/ThreadJoins.h"
#include "engine/AudioFileReader.h"
#include "engine/DeviceSessionLock.h"

#include "engine/JackMessages.h"


#include <cmath>

namespace quorvalen
{

// The output-device half of the engine (opening, switching, the change
// listener, the watchdog) is in AudioEngineDevices.cpp; the track graph's
// operations (effects, automation, beat repeat, retirement) in AudioEngineGraph.cpp.

AudioEngine::AudioEngine()
{
    routeJackMessagesToLog();
    graph.setPositionSource (&masterClock.samplePosition);
    graph.setLoopSource (&masterClock.timelineLoop);
    masterClock.setStoppedLiveMix (&graph);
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
    scratchDeck.connectToOutput();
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
    scratchDeck.disconnectFromOutput();
    scratchDeck.detach();
    mixer.removeAllInputs();
    mixer.collect();
    arrangement.clear();

    {
        const DeviceSessionLock deviceLock;
        deviceManager.closeAudioDevice();
    }
    // Waited for, however long a busy machine holds a slice's decoding: a
    // thread killed by force aborts the process on its way out.
    stopAndJoin (readAheadThread, "engine");
    // No slice runs any more: everything the read-ahead retired goes.
    readAheadScheduler.collect();
}

//==============================================================================
void AudioEngine::setMasterVolume (float volume)
{
    metering.setMasterVolume (std::isfinite (volume) ? juce::jlimit (0.0f, 1.0f, volume) : 0.0f);
}

void AudioEngine::setBpm (double bpm)
{
    metronome.setBpm (bpm);
    masterClock.setTempoBpm (bpm);
}

void AudioEngine::setMetronomeEnabled (bool enabled)
{
    metronome.setEnabled (enabled);
}

void AudioEngine::setMixGlueAmount (float amount, ParameterChange change)
{
    const float clamped = std::isfinite (amount) && amount > 0.0f ? juce::jmin (amount, 1.0f) : 0.0f;
    masterClock.setMixGlueAmount (clamped, change);
}

void AudioEngine::setSafetyLimiterEnabled (bool enabled, ParameterChange change)
{
    metering.setSafetyLimiterEnabled (enabled, change);
}

//==============================================================================
double AudioEngine::getPositionMs() const
{
    const double rateHz = masterClock.getSampleRateHz();
    if (! (rateHz > 0.0))
        return 0.0;

    return (double) masterClock.samplePosition.load (std::memory_order_relaxed) / rateHz * 1000.0;
}

double AudioEngine::getPluginLatencyMs() const
{
    const double rateHz = masterClock.getSampleRateHz();
    if (! (rateHz > 0.0))
        return 0.0;

    return graph.getMaximumPluginLatencySamples() * 1000.0 / rateHz;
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
    auto reader = openAudioFileReader (formatManager, file);
    if (reader == nullptr)
        return reader;

    // A header may claim hours in a file of a few kilobytes. Every length the
    // players use (a clip's, its reader source's, a preview's) comes from
    // here, so the claim is cut to what the file can hold; the reader then
    // gives silence past it, as past any end.
    const auto claimedSamples = cutToWhatTheFileCanHold (*reader);
    if (reader->lengthInSamples < claimedSamples)
        logMessage (logWarn, "audio",
                    "header of " + file.getFullPathName() + " claims " + juce::String (claimedSamples)
                        + " samples; the file holds at most " + juce::String (reader->lengthInSamples));
    return reader;
}

} // namespace quorvalen
