#include "engine/MasterClockSource.h"

#include "core/Logger.h"
#include "engine/PlaybackActivity.h"

namespace quorvalen
{

MasterClockSource::MasterClockSource (PlaybackActivity& activityToShare)
    : activity (activityToShare)
{
    for (size_t i = 0; i < timingSamples.size(); ++i)
    {
        timingSamples[i].store (0, std::memory_order_relaxed);
        timingTicks[i].store (0, std::memory_order_relaxed);
    }
}

void MasterClockSource::prepareToPlay (int samplesPerBlockExpected, double rateHz)
{
    const double previousRateHz = sampleRateHz.load (std::memory_order_relaxed);
    if (previousRateHz > 0.0 && rateHz > 0.0 && previousRateHz != rateHz)
        samplePosition.store ((int64_t) ((double) samplePosition.load() * rateHz / previousRateHz));

    sampleRateHz.store (rateHz, std::memory_order_relaxed);
    timingCount = 0;
    timingStride = 1;
    timingStrideCounter = 0;
    timingPublishedCount.store (0, std::memory_order_release);
    totalSamples = 0;
    wakePreRollSamples = rateHz > 0.0 ? (int) (rateHz * wakePreRollSeconds) : 0;
    preRollRemainingSamples = 0;

    logMessage (logInfo, "master", "prepareToPlay block=" + juce::String (samplesPerBlockExpected) + " sr=" + juce::String (rateHz));

    const float backing = backingGain.load (std::memory_order_relaxed);
    busGain.reset (rateHz > 0.0 ? rateHz : 44100.0, busGainRampSeconds);
    busGain.setCurrentAndTargetValue (backing);
}

void MasterClockSource::releaseResources()
{
    logMessage (logInfo, "master", "releaseResources");
}

int64_t MasterClockSource::getTimingTotalSamples (int index) const noexcept
{
    return index >= 0 && index < timingRingSize ? timingSamples[(size_t) index].load (std::memory_order_relaxed) : 0;
}

int64_t MasterClockSource::getTimingTicks (int index) const noexcept
{
    return index >= 0 && index < timingRingSize ? timingTicks[(size_t) index].load (std::memory_order_relaxed) : 0;
}

void MasterClockSource::getNextAudioBlock (const juce::AudioSourceChannelInfo& info)
{
    juce::ScopedNoDenormals noDenormals;
    const auto startTicks = juce::Time::getHighResolutionTicks();
    callbackCount.fetch_add (1, std::memory_order_relaxed);
    const int generationAtStart = startGeneration.load (std::memory_order_relaxed);
    const int numSamples = info.numSamples;

    recordBlockTiming (startTicks, numSamples);

    if (! activity.transportRunning.load (std::memory_order_relaxed))
    {
        preRollRemainingSamples = 0;
        info.clearActiveBufferRegion();
        recordCallbackTime (startTicks, numSamples);
        return;
    }

    if (startPending.exchange (false, std::memory_order_acq_rel))
    {
        // An output that has been quiet for a while may be asleep: give it a
        // moment of silence (and the louder noise ramp) before the clock moves.
        if (activity.keepAwake.load (std::memory_order_relaxed) && activity.silenceRemainingSamples < 1)
        {
            preRollRemainingSamples = wakePreRollSamples;
            activity.wakeRampRemainingSamples = activity.wakeRampLengthSamples;
        }
        else
        {
            preRollRemainingSamples = 0;
        }
    }

    if (preRollRemainingSamples > 0)
    {
        info.clearActiveBufferRegion();
        preRollRemainingSamples = juce::jmax (preRollRemainingSamples - numSamples, 0);
        recordCallbackTime (startTicks, numSamples);
        return;
    }

    // The track graph renders here once it exists; until then a playing block is silence.
    info.clearActiveBufferRegion();
    if (info.buffer != nullptr && numSamples > 0)
        applyBusGain (*info.buffer, info.startSample, numSamples);

    if (startGeneration.load (std::memory_order_relaxed) == generationAtStart)
    {
        int64_t expected = 0;
        firstAudibleTicks.compare_exchange_strong (expected, startTicks, std::memory_order_relaxed);
    }

    samplePosition.fetch_add (numSamples, std::memory_order_relaxed);
    recordCallbackTime (startTicks, numSamples);
}

void MasterClockSource::recordBlockTiming (int64_t startTicks, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    if (++timingStrideCounter >= timingStride)
    {
        timingStrideCounter = 0;

        if (timingCount >= timingRingSize)
        {
            // Keep every other entry so the history still covers everything since prepare.
            for (int i = 0; i < timingRingSize / 2; ++i)
            {
                timingSamples[(size_t) i].store (timingSamples[(size_t) (2 * i)].load (std::memory_order_relaxed), std::memory_order_relaxed);
                timingTicks[(size_t) i].store (timingTicks[(size_t) (2 * i)].load (std::memory_order_relaxed), std::memory_order_relaxed);
            }

            timingStride *= 2;
            timingCount = timingRingSize / 2;
        }

        timingSamples[(size_t) timingCount].store (totalSamples, std::memory_order_relaxed);
        timingTicks[(size_t) timingCount].store (startTicks, std::memory_order_relaxed);
        ++timingCount;
        timingPublishedCount.store (timingCount, std::memory_order_release);
    }

    totalSamples += numSamples;
}

void MasterClockSource::recordCallbackTime (int64_t startTicks, int numSamples) noexcept
{
    lastBlockSizeSamples.store (numSamples, std::memory_order_relaxed);
    const double elapsedMs = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks) * 1000.0;

    auto longest = maxCallbackMs.load (std::memory_order_relaxed);
    while (elapsedMs > longest && ! maxCallbackMs.compare_exchange_weak (longest, elapsedMs, std::memory_order_relaxed))
    {
    }
}

void MasterClockSource::applyBusGain (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    busGain.setTargetValue (backingGain.load (std::memory_order_relaxed));
    const float g0 = busGain.getNextValue();
    busGain.skip (numSamples - 1);
    const float g1 = busGain.getCurrentValue();

    if (g0 == 1.0f && g1 == 1.0f)
        return;

    for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
        buffer.applyGainRamp (channel, startSample, numSamples, g0, g1);
}

} // namespace quorvalen
