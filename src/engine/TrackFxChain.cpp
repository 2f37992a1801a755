#include "TrackFxChain.h"

#include "InsertProcessor.h"

namespace quorvalen
{
TrackFxChain::TrackFxChain() noexcept = default;

void TrackFxChain::setLevelGain (float gain, ParameterChange change) noexcept
{
    levelGain.setTarget (clampTrackLevelGain (gain));
    levelImmediateChange.raise (change);
}

void TrackFxChain::prepare (double sampleRateHz, int numChannels) noexcept
{
    const double rateHz = validSampleRateHz (sampleRateHz);
    tone.prepare (rateHz, numChannels);
    leveler.prepare (rateHz, numChannels);
    punch.prepare (rateHz);
    saturation.prepare (rateHz);
    crusher.prepare (rateHz, numChannels);
    levelGain.setTarget (1.0f);
    levelGain.jumpToTarget();
    levelImmediateChange.clear();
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
    levelGain.jumpToTarget();
    levelImmediateChange.clear();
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
    // The request first: its acquire makes the target stored before it visible.
    // One load of the target after that, so the ramp ends on the value it was
    // computed for.
    const bool jump = levelImmediateChange.take();
    const float target = levelGain.getTarget();
    if (jump || buffer.hasBeenCleared())
        levelGain.setCurrent (target);

    if (buffer.hasBeenCleared())
        return;

    const float current = levelGain.getCurrent();
    if (current != target)
    {
        const float increment = (target - current) / (float) numSamples;
        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            float* samples = buffer.getWritePointer (c, startSample);
            for (int i = 0; i < numSamples; ++i)
                samples[i] *= current + increment * (float) i;
        }
        levelGain.setCurrent (target);
    }
    else if (current != 1.0f)
    {
        buffer.applyGain (startSample, numSamples, current);
    }
}

} // namespace quorvalen
