/*
 * Counts how long the output has been quiet and mixes noise into quiet blocks, louder at first and
 * then at a faint steady level. Device start turns the durations into sample counts; each block
 * then updates the silence count and, when noise is due, carries the generator and the ramp on to
 * the next block.
 */
#include "engine/PlaybackActivity.h"

namespace quorvalen
{
namespace
{
// Zero maps to zero, so the seed must be nonzero; the steps are reversible, so a nonzero state
// stays nonzero.
uint32_t nextXorshift (uint32_t x) noexcept
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Rounds toward zero: 0.3 s at 48000 Hz gives 14400 samples. A rate of 0 gives length 0, for which
// the ramp step is set to 0 instead of dividing.
int secondsToSamples (double seconds, double sampleRateHz) noexcept
{
    return sampleRateHz > 0.0 ? static_cast<int> (seconds * sampleRateHz) : 0;
}
} // namespace

void PlaybackActivity::prepare (double sampleRateHz) noexcept
{
    noiseState = noiseSeed;
    wakeRampLengthSamples = secondsToSamples (wakeRampSeconds, sampleRateHz);
    wakeRampRemainingSamples = wakeRampLengthSamples;
    silenceThresholdSamples = secondsToSamples (silenceThresholdSeconds, sampleRateHz);
    silenceRemainingSamples = 0;
}

void PlaybackActivity::addKeepAwakeNoise (juce::AudioBuffer<float>& buffer, int startSample, int numSamples,
                                          float blockPeak) noexcept
{
    if (numSamples <= 0)
        return;

    if (blockPeak > quietPeak)
        silenceRemainingSamples = silenceThresholdSamples;
    else
        silenceRemainingSamples = juce::jmax (silenceRemainingSamples - numSamples, 0);

    const bool somethingCouldPlay = transportRunning.load (std::memory_order_relaxed)
                                    || hasClips.load (std::memory_order_relaxed)
                                    || outputPrepared.load (std::memory_order_relaxed);

    if (! keepAwake.load (std::memory_order_relaxed) || ! somethingCouldPlay || blockPeak > quietPeak)
        return;

    // The ramp moves on only in blocks that get noise; a loud block holds it where it is.
    const int rampStart = wakeRampRemainingSamples;
    const int channels = juce::jmin (buffer.getNumChannels(), maxNoiseChannels);
    const float rampStep = wakeRampLengthSamples > 0 ? wakeRampExtraAmplitude / (float) wakeRampLengthSamples : 0.0f;
    constexpr double twoToMinus32 = 1.0 / 4294967296.0;

    for (int channel = 0; channel < channels; ++channel)
    {
        auto* samples = buffer.getWritePointer (channel, startSample);
        // Every channel starts from the same ramp value, so their gains match while their noise
        // differs.
        int ramp = rampStart;

        for (int i = 0; i < numSamples; ++i)
        {
            const uint32_t a = nextXorshift (noiseState);
            const uint32_t b = nextXorshift (a);
            noiseState = b;

            // The difference of two uniform draws is triangular around 0; taken in
            // unsigned arithmetic it would wrap into 0..1 and add a DC offset.
            const auto noise = static_cast<float> (static_cast<double> (static_cast<int64_t> (a) - static_cast<int64_t> (b))
                                                   * twoToMinus32);
            // With a 14400-sample ramp, the first sample gets about 0.00006 + 0.04994 = 0.05.
            const float amplitude = steadyNoiseAmplitude + (ramp > 0 ? rampStep * (float) ramp : 0.0f);
            samples[i] += amplitude * noise;

            if (ramp > 0)
                --ramp;
        }
    }

    wakeRampRemainingSamples = juce::jmax (rampStart - numSamples, 0);
}

} // namespace quorvalen
