/*
 * Lowers sample rate and bit depth by holding an input sample over several output samples and
 * rounding it, then blends the result with the input. The setters store clamped targets in
 * atomics; process takes them over at the start of a block, at once after an immediate request and
 * by a glide otherwise, and then runs the sample loop. Hold state and a running bit-depth
 * crossfade carry over from block to block. prepare has to come first, as it sets the flag that
 * process checks.
 */
#include "TrackBitCrusher.h"

#include "TrackEffectParameters.h"

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr float snapDistance = 1.0e-5f;
constexpr float silentMix = 1.0e-5f;
constexpr float maxBoostDb = 12.0f;
} // namespace

void BitCrusher::requestImmediate (bool immediate) noexcept
{
    // The release store pairs with the acquire exchange in process, so setters must write their
    // targets before calling this. Passing false leaves a pending request standing.
    if (immediate)
        immediateRequested.store (true, std::memory_order_release);
}

void BitCrusher::setTargets (float rate, float bits, float boost, float mix, bool immediate) noexcept
{
    targetRate.store (clampBitCrusherRate (rate), std::memory_order_relaxed);
    targetBits.store (clampBitCrusherBits (bits), std::memory_order_relaxed);
    targetBoost.store (clampUnitOrZero (boost), std::memory_order_relaxed);
    targetMix.store (clampUnitOrZero (mix), std::memory_order_relaxed);
    requestImmediate (immediate);
}

void BitCrusher::setRate (float rate, bool immediate) noexcept
{
    targetRate.store (clampBitCrusherRate (rate), std::memory_order_relaxed);
    requestImmediate (immediate);
}

void BitCrusher::setBits (float bits, bool immediate) noexcept
{
    targetBits.store (clampBitCrusherBits (bits), std::memory_order_relaxed);
    requestImmediate (immediate);
}

void BitCrusher::setBoost (float boost, bool immediate) noexcept
{
    targetBoost.store (clampUnitOrZero (boost), std::memory_order_relaxed);
    requestImmediate (immediate);
}

void BitCrusher::setMix (float mix, bool immediate) noexcept
{
    targetMix.store (clampUnitOrZero (mix), std::memory_order_relaxed);
    requestImmediate (immediate);
}

void BitCrusher::prepare (double newSampleRateHz, int numChannels) noexcept
{
    sampleRateHz = validSampleRateHz (newSampleRateHz);
    channels = juce::jlimit (1, 2, numChannels);
    immediateRequested.store (false, std::memory_order_relaxed);
    currentRate = targetRate.load (std::memory_order_relaxed);
    currentBits = nextBits = targetBits.load (std::memory_order_relaxed);
    currentBoost = targetBoost.load (std::memory_order_relaxed);
    currentMix = targetMix.load (std::memory_order_relaxed);
    crossfadeCounter = 0;
    updateBoostGain();
    reset();
    active = true;
}

void BitCrusher::reset() noexcept
{
    phase = 0.0f;
    holding = false;
    held[0] = held[1] = 0.0f;
}

void BitCrusher::updateBoostGain() noexcept
{
    const float boostDb = currentBoost * maxBoostDb;
    boostGain = boostDb > -100.0f ? std::pow (10.0f, boostDb / 20.0f) : 0.0f;
}

void BitCrusher::smoothParameters (int numSamples) noexcept
{
    const float t = blockGlideFactor (numSamples, sampleRateHz);
    bool moved = glideToward (currentRate, targetRate.load (std::memory_order_relaxed), t, snapDistance);
    // The call stands left of || so that it runs even when moved is already true; the other order
    // would skip this glide.
    moved = glideToward (currentBoost, targetBoost.load (std::memory_order_relaxed), t, snapDistance) || moved;
    moved = glideToward (currentMix, targetMix.load (std::memory_order_relaxed), t, snapDistance) || moved;

    const int bits = targetBits.load (std::memory_order_relaxed);
    // A change arriving during a crossfade waits until the fade has ended and a later block finds
    // the counter at 0.
    if (crossfadeCounter == 0 && bits != currentBits)
    {
        nextBits = bits;
        crossfadeCounter = bitsCrossfadeSamples;
    }

    if (moved)
        updateBoostGain();
}

float BitCrusher::quantise (float sample, int bits) const noexcept
{
    const float steps = (float) (1 << bits);
    // With 2 bits there are 4 steps per unit: 0.3 becomes 1.2, rounds to 1 and gives 0.25, and
    // then the boost gain applies.
    return std::round (steps * sample) / steps * boostGain;
}

void BitCrusher::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (! active || numSamples <= 0)
        return;

    if (immediateRequested.exchange (false, std::memory_order_acquire))
    {
        currentRate = targetRate.load (std::memory_order_relaxed);
        currentBits = nextBits = targetBits.load (std::memory_order_relaxed);
        currentBoost = targetBoost.load (std::memory_order_relaxed);
        currentMix = targetMix.load (std::memory_order_relaxed);
        crossfadeCounter = 0;
        updateBoostGain();
    }
    else
    {
        smoothParameters (numSamples);
    }

    // Comes after the smoothing so that a raised mix can still glide up from here. Dropping the
    // hold makes the next audible block capture a fresh sample instead of replaying an old one.
    if (currentMix <= silentMix)
    {
        phase = 0.0f;
        holding = false;
        return;
    }

    const int numChannels = juce::jmin (channels, buffer.getNumChannels());
    float* const* samples = buffer.getArrayOfWritePointers();

    // The quantised held values change only on a capture or a change of bit
    // depth, so they are cached rather than rounded on every sample.
    float crushedNow[2] {}, crushedNext[2] {};
    const auto requantise = [&]
    {
        for (int c = 0; c < numChannels; ++c)
        {
            crushedNow[c] = quantise (held[c], currentBits);
            crushedNext[c] = quantise (held[c], nextBits);
        }
    };
    // The held samples may come from the previous block, while boost or bit depth may have changed
    // since.
    requantise();

    for (int i = startSample; i < startSample + numSamples; ++i)
    {
        // At rate 0.25 the phase reaches 1 after four samples, so a capture lasts four. Keeping
        // the remainder preserves the average at uneven rates: 0.75 captures three samples out of
        // four.
        if (! holding || phase >= 1.0f)
        {
            if (holding)
                phase -= 1.0f;
            for (int c = 0; c < numChannels; ++c)
                held[c] = samples[c][i];
            holding = true;
            requantise();
        }

        const float fade = crossfadeCounter < 1 ? 0.0f : 1.0f - (float) crossfadeCounter / (float) bitsCrossfadeSamples;

        for (int c = 0; c < numChannels; ++c)
        {
            float crushed = crushedNow[c];
            if (crossfadeCounter > 0)
                crushed += (crushedNext[c] - crushedNow[c]) * fade;
            samples[c][i] += (crushed - samples[c][i]) * currentMix;
        }

        // Counts once per sample, not per channel. The requantise moves crushedNow to the new
        // depth; without it the output would fall back to the old one until the next capture.
        if (crossfadeCounter > 0 && --crossfadeCounter == 0)
        {
            currentBits = nextBits;
            updateBoostGain();
            requantise();
        }

        phase += currentRate;
    }
}

} // namespace quorvalen
