#include "TrackFxChain.h"

#include "InsertProcessor.h"

namespace quorvalen
{
TrackFxChain::TrackFxChain() noexcept = default;

void TrackFxChain::setLevelGain (float gain, bool immediate) noexcept
{
    levelTargetGain.store (clampTrackLevelGain (gain), std::memory_order_relaxed);
    if (immediate)
        levelImmediate.store (true, std::memory_order_release);
}

void TrackFxChain::prepare (double sampleRateHz, int numChannels) noexcept
{
    const double rateHz = validSampleRateHz (sampleRateHz);
    tone.prepare (rateHz, numChannels);
    leveler.prepare (rateHz, numChannels);
    punch.prepare (rateHz);
    saturation.prepare (rateHz);
    crusher.prepare (rateHz, numChannels);
    levelCurrentGain = 1.0f;
    levelTargetGain.store (1.0f, std::memory_order_relaxed);
    levelImmediate.store (false, std::memory_order_relaxed);
}

void TrackFxChain::reset() noexcept
{
    tone.reset();
    leveler.reset();
    punch.reset();
    saturation.reset();
    crusher.reset();
    if (auto* processor = insert.load (std::memory_order_acquire))
        processor->resetBypassRamps();
    levelCurrentGain = levelTargetGain.load (std::memory_order_relaxed);
    levelImmediate.store (false, std::memory_order_relaxed);
}

void TrackFxChain::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    // Filter tails and envelopes decay toward zero: keep them out of the slow
    // denormal range whoever calls (device callback or offline render).
    const juce::ScopedNoDenormals noDenormals;

    tone.process (buffer, startSample, numSamples);
    leveler.process (buffer, startSample, numSamples);
    saturation.process (buffer, startSample, numSamples);
    crusher.process (buffer, startSample, numSamples);
    punch.process (buffer, startSample, numSamples);

    if (auto* processor = insert.load (std::memory_order_acquire))
        processor->process (buffer, startSample, numSamples);

    applyLevel (buffer, startSample, numSamples);
}

void TrackFxChain::applyLevel (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    const bool jump = levelImmediate.exchange (false, std::memory_order_acquire);
    const float target = levelTargetGain.load (std::memory_order_relaxed);
    if (jump)
        levelCurrentGain = target;

    if (buffer.hasBeenCleared())
    {
        levelCurrentGain = target;
        return;
    }

    if (levelCurrentGain != target)
    {
        const float increment = (target - levelCurrentGain) / (float) numSamples;
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            float* samples = buffer.getWritePointer (c, startSample);
            for (int i = 0; i < numSamples; ++i)
                samples[i] *= levelCurrentGain + increment * (float) i;
        }
        levelCurrentGain = target;
    }
    else if (levelCurrentGain != 1.0f)
    {
        buffer.applyGain (startSample, numSamples, levelCurrentGain);
    }
}

} // namespace quorvalen
