/*
 * Limits the loudest channel of every sample to a fixed ceiling, applying one shared gain so the
 * balance between channels holds. Each block first zeroes non-finite samples, then walks the
 * limited signal's share toward its target while mixing dry and limited, and stores the share for
 * the next block. The step of that walk depends on the sample rate, so prepare comes before the
 * first block.
 */
#include "SafetyLimiter.h"

#include "TrackEffectParameters.h"

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr float silentMix = 1.0e-5f;
} // namespace

SafetyLimiter::SafetyLimiter (bool isEnabledAtStart) noexcept
    : limitedShare (isEnabledAtStart ? 1.0f : 0.0f)
{
}

void SafetyLimiter::setEnabled (bool shouldBeEnabled, ParameterChange change) noexcept
{
    limitedShare.setTarget (shouldBeEnabled ? 1.0f : 0.0f);
    immediateChange.raise (change);
}

void SafetyLimiter::prepare (double newSampleRateHz) noexcept
{
    sampleRateHz = validSampleRateHz (newSampleRateHz);
    // At 48 kHz the fade takes 240 samples, a step of 1/240. The lower bound of 1 keeps the step
    // from exceeding the whole range at very low rates.
    step = (float) (1.0 / juce::jmax (switchSeconds * sampleRateHz, 1.0));
    reset();
}

void SafetyLimiter::reset() noexcept
{
    limitedShare.jumpToTarget();
    immediateChange.clear();
}

void SafetyLimiter::scrubNonFinite (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    uint64_t replaced = 0;

    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        float* samples = buffer.getWritePointer (c, startSample);
        for (int i = 0; i < numSamples; ++i)
        {
            if (! std::isfinite (samples[i]))
            {
                samples[i] = 0.0f;
                ++replaced;
            }
        }
    }

    // Added once per block, so a clean block never touches the atomic. Relaxed order is enough
    // because the count guards no other data.
    if (replaced > 0)
        nonFiniteSamples.fetch_add (replaced, std::memory_order_relaxed);
}

void SafetyLimiter::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    const int numChannels = buffer.getNumChannels();
    if (numSamples <= 0 || numChannels <= 0)
        return;

    // Before the peak is taken: an Inf peak would make the linked gain 0 and
    // turn every channel of that sample into NaN (Inf x 0).
    scrubNonFinite (buffer, startSample, numSamples);

    const float target = limitedShare.getTarget();
    const bool isOn = target > 0.0f;
    float mix = limitedShare.getCurrent();
    if (immediateChange.take())
        mix = target;

    // Off and faded out: the block passes with only the scrubbing done. The share is set to
    // exactly 0 so no tiny remainder lingers.
    if (! isOn && mix <= silentMix)
    {
        limitedShare.setCurrent (0.0f);
        return;
    }

    float* const* channels = buffer.getArrayOfWritePointers();

    for (int i = startSample; i < startSample + numSamples; ++i)
    {
        float peak = 0.0f;
        for (int c = 0; c < numChannels; ++c)
            peak = juce::jmax (peak, std::abs (channels[c][i]));

        float level = peak;
        if (peak >= ceiling)
        {
            level = ceiling;
        }
        else if (peak > kneeStart)
        {
            // h runs from 0 to 1 across the knee. The cubic has slope 1 at h = 0 and slope 0 at h
            // = 1, so it joins the straight line below and the flat ceiling above without a
            // corner; h = 0.5 maps to 0.625.
            const float h = (peak - kneeStart) / (ceiling - kneeStart);
            level = kneeStart + (ceiling - kneeStart) * (h + h * h - h * h * h);
        }

        // Silence would divide by zero. Up to the knee, level equals peak, the gain is exactly 1
        // and the samples stay untouched. A peak of 2.0 gets about 0.446.
        const float gain = peak > 0.0f ? level / peak : 1.0f;

        if (gain != 1.0f)
        {
            for (int c = 0; c < numChannels; ++c)
            {
                // Clamped: the loudest sample times ceiling / peak may round
                // to the float above the ceiling. Fully on, the limited sample
                // stands as it is: adding the difference back rounds again.
                const float limited = juce::jlimit (-ceiling, ceiling, channels[c][i] * gain);
                channels[c][i] = mix >= 1.0f ? limited : channels[c][i] + (limited - channels[c][i]) * mix;
            }
        }

        // The min and max stop the share at the target instead of overshooting; once there, it
        // stays.
        mix = target > mix ? juce::jmin (target, mix + step) : juce::jmax (target, mix - step);
    }

    limitedShare.setCurrent (mix);
}

} // namespace quorvalen
