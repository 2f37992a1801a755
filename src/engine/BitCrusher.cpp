/*
 * Crushes a block in place by holding captured samples, quantising them and blending the result
 * with the dry signal. The setters store clamped targets; process picks them up once per block,
 * either jumping to them or gliding. A phase that grows by the rate decides when the next sample
 * is captured, and a countdown crossfades between two bit depths. Phase, held samples and
 * countdown carry over from block to block, and process returns at once until prepare has run.
 */
#include "BitCrusher.h"

#include "TrackEffectParameters.h"

#include <cmath>
#include <cstdint>

namespace quorvalen
{
namespace
{
constexpr float snapDistance = 1.0e-5f;
constexpr float silentMix = 1.0e-5f;
constexpr float maxBoostDb = 12.0f;

/** The nearest integer, halves away from zero, without a library call. */
float roundHalfAwayFromZero (float v) noexcept
{
    if (! (std::abs (v) < 8388608.0f))  // 2^23 and beyond are whole already; NaN stays NaN
        return v;
    const float whole = (float) (int32_t) v;  // truncated; the difference below is exact
    // For 2.5 the rest is 0.5 and the result 3; for -2.5 the rest is -0.5 and the result -3.
    const float rest = v - whole;
    // Branch-free: the sign of an audio sample's fraction is unpredictable.
    return whole + (float) (rest >= 0.5f) - (float) (rest <= -0.5f);
}
} // namespace

void BitCrusher::setTargets (float newRate, float bits, float newBoost, float newMix, ParameterChange change) noexcept
{
    rate.setTarget (clampBitCrusherRate (newRate));
    targetBits.store (clampBitCrusherBits (bits), std::memory_order_relaxed);
    boost.setTarget (clampUnitOrZero (newBoost));
    mix.setTarget (clampUnitOrZero (newMix));
    // Raised after the targets are stored: taking the request makes the audio thread jump to them,
    // and raised sooner it could lead a block to the old values.
    immediateChange.raise (change);
}

void BitCrusher::setRate (float newRate, ParameterChange change) noexcept
{
    rate.setTarget (clampBitCrusherRate (newRate));
    immediateChange.raise (change);
}

void BitCrusher::setBits (float bits, ParameterChange change) noexcept
{
    targetBits.store (clampBitCrusherBits (bits), std::memory_order_relaxed);
    immediateChange.raise (change);
}

void BitCrusher::setBoost (float newBoost, ParameterChange change) noexcept
{
    boost.setTarget (clampUnitOrZero (newBoost));
    immediateChange.raise (change);
}

void BitCrusher::setMix (float newMix, ParameterChange change) noexcept
{
    mix.setTarget (clampUnitOrZero (newMix));
    immediateChange.raise (change);
}

void BitCrusher::prepare (double newSampleRateHz, int numChannels) noexcept
{
    sampleRateHz = validSampleRateHz (newSampleRateHz);
    channels = juce::jlimit (1, 2, numChannels);
    // A pending request can be dropped because takeAllTargets does the same jump now.
    immediateChange.clear();
    takeAllTargets();
    reset();
    active = true;
}

void BitCrusher::reset() noexcept
{
    phase = 0.0f;
    // Not holding makes the next processed sample a capture, whatever the phase.
    holding = false;
    held[0] = held[1] = 0.0f;
}

void BitCrusher::takeAllTargets() noexcept
{
    rate.jumpToTarget();
    // Setting both depths and zeroing the counter below ends a running crossfade at once.
    currentBits = nextBits = targetBits.load (std::memory_order_relaxed);
    boost.jumpToTarget();
    mix.jumpToTarget();
    crossfadeCounter = 0;
    updateBoostGain();
}

void BitCrusher::updateBoostGain() noexcept
{
    // A boost of 0.5 is 6 dB, a gain of about 2.
    const float boostDb = boost.getCurrent() * maxBoostDb;
    boostGain = boostDb > -100.0f ? std::pow (10.0f, boostDb / 20.0f) : 0.0f;
}

void BitCrusher::smoothParameters (int numSamples) noexcept
{
    const float t = blockGlideFactor (numSamples, sampleRateHz);
    bool moved = rate.glide (t, snapDistance);
    // glide stands to the left of || so that it runs even when an earlier parameter has moved; the
    // other way round it would be skipped.
    moved = boost.glide (t, snapDistance) || moved;
    moved = mix.glide (t, snapDistance) || moved;

    const int bits = targetBits.load (std::memory_order_relaxed);
    // A depth set during a crossfade waits in targetBits. Going from 16 to 8 and then to 4 fades
    // to 8 first, and a later block starts the fade to 4.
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
    // With 8 bits there are 256 steps per unit: 0.3 becomes 76.8, rounds to 77 and comes out as
    // 0.3008 before the boost.
    const float steps = (float) (1 << bits);
    return roundHalfAwayFromZero (steps * sample) * (1.0f / steps) * boostGain;  // a power of two: exact
}

void BitCrusher::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (! active || numSamples <= 0)
        return;

    if (immediateChange.take())
        takeAllTargets();
    else
        smoothParameters (numSamples);

    if (mix.getCurrent() <= silentMix)
    {
        // The block stays dry, and when the mix rises again the effect starts from a new capture
        // instead of an old held sample.
        phase = 0.0f;
        holding = false;
        return;
    }

    const int numChannels = juce::jmin (channels, buffer.getNumChannels());
    float* const* samples = buffer.getArrayOfWritePointers();

    // The state lives in locals for the loop: the sample stores cannot alias
    // them, so they stay in registers. The quantised held values change only
    // on a capture or a change of bit depth, so they are cached rather than
    // rounded on every sample.
    const float wet = mix.getCurrent();
    const float step = rate.getCurrent();
    float position = phase;
    bool isHolding = holding;
    int counter = crossfadeCounter;
    float heldSample[2] = { held[0], held[1] };
    float crushedNow[2] {}, crushedNext[2] {};

    const auto requantise = [&]
    {
        for (int c = 0; c < numChannels; ++c)
        {
            crushedNow[c] = quantise (heldSample[c], currentBits);
            if (counter > 0)
                crushedNext[c] = quantise (heldSample[c], nextBits);
        }
    };
    // The cached values are not kept between blocks, and the boost or the depths may have changed
    // since the last one.
    requantise();

    for (int i = startSample; i < startSample + numSamples; ++i)
    {
        if (! isHolding || position >= 1.0f)
        {
            // Subtracting 1 keeps the fraction, so the average rate is right. At rate 0.75 the
            // captures fall on samples 0, 2, 3 and 4, three in every four from then on.
            if (isHolding)
                position -= 1.0f;
            for (int c = 0; c < numChannels; ++c)
                heldSample[c] = samples[c][i];
            isHolding = true;
            requantise();
        }

        if (counter > 0)
        {
            // Rises from 0 at a counter of 240 to 239/240 at 1; the sample after that uses the new
            // depth alone.
            const float fade = 1.0f - (float) counter / (float) bitsCrossfadeSamples;
            for (int c = 0; c < numChannels; ++c)
            {
                const float crushed = crushedNow[c] + (crushedNext[c] - crushedNow[c]) * fade;
                samples[c][i] += (crushed - samples[c][i]) * wet;
            }

            if (--counter == 0)
            {
                // The held sample may last beyond the fade, so it is quantised again; otherwise it
                // would fall back to the old depth until the next capture.
                currentBits = nextBits;
                updateBoostGain();
                requantise();
            }
        }
        else
        {
            for (int c = 0; c < numChannels; ++c)
                samples[c][i] += (crushedNow[c] - samples[c][i]) * wet;
        }

        position += step;
    }

    phase = position;
    holding = isHolding;
    crossfadeCounter = counter;
    held[0] = heldSample[0];
    held[1] = heldSample[1];
}

} // namespace quorvalen
