/*
 * Emphasises attacks by following the peak across channels with a fast and a slow envelope and
 * turning the gap between them into a gain whose goal is at least 1. setTarget only stores
 * atomics; process picks them up at its next block, gliding or jumping. prepare derives the
 * rate-dependent coefficients, so it has to run again when the sample rate changes.
 */
#include "TrackPunchShaper.h"

#include "TrackEffectParameters.h"

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr float snapDistance = 1.0e-5f;
constexpr float silentAmount = 1.0e-5f;
constexpr float settledGainDistance = 2.0e-4f;
// Keeps the transient ratio finite and ignores noise-level onsets.
constexpr float transientFloor = 0.01f;

float onePoleCoefficient (double timeConstantSeconds, double sampleRateHz)
{
    // Per-sample step toward the input: 0.0005 s at 48000 Hz spans 24 samples, giving 1 -
    // exp(-1/24), about 0.041.
    return (float) (1.0 - std::exp (-1.0 / (timeConstantSeconds * sampleRateHz)));
}
} // namespace

void PunchShaper::setTarget (float amount, bool immediate) noexcept
{
    // The amount is stored before the flag is released, so a block that takes the flag also sees
    // this amount.
    targetAmount.store (clampUnitOrZero (amount), std::memory_order_relaxed);
    if (immediate)
        immediateRequested.store (true, std::memory_order_release);
}

void PunchShaper::prepare (double newSampleRateHz) noexcept
{
    sampleRateHz = validSampleRateHz (newSampleRateHz);
    fastAttack = onePoleCoefficient (0.0005, sampleRateHz);
    fastRelease = onePoleCoefficient (0.010, sampleRateHz);
    slowAttack = onePoleCoefficient (0.005, sampleRateHz);
    slowRelease = onePoleCoefficient (0.100, sampleRateHz);
    gainRise = onePoleCoefficient (0.002, sampleRateHz);
    gainFall = onePoleCoefficient (0.050, sampleRateHz);
    // A pending jump is redundant here, since reset already starts from the target.
    immediateRequested.store (false, std::memory_order_relaxed);
    reset();
    active = true;
}

void PunchShaper::reset() noexcept
{
    currentAmount = targetAmount.load (std::memory_order_relaxed);
    fastEnvelope = slowEnvelope = 0.0f;
    gain = 1.0f;
}

void PunchShaper::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (! active || numSamples <= 0)
        return;

    if (immediateRequested.exchange (false, std::memory_order_acquire))
        currentAmount = targetAmount.load (std::memory_order_relaxed);
    else
        glideToward (currentAmount, targetAmount.load (std::memory_order_relaxed),
                     blockGlideFactor (numSamples, sampleRateHz), snapDistance);

    // The exact comparison works because the loop below sets a settled gain to 1 itself; otherwise
    // the decay would only creep toward it.
    if (currentAmount <= silentAmount && gain == 1.0f)
    {
        fastEnvelope = slowEnvelope = 0.0f;
        return;
    }

    const int numChannels = buffer.getNumChannels();
    float* const* channels = buffer.getArrayOfWritePointers();
    const float lift = currentAmount * (maxGain - 1.0f);
    const bool settling = currentAmount <= silentAmount;

    for (int i = startSample; i < startSample + numSamples; ++i)
    {
        float peak = 0.0f;
        for (int c = 0; c < numChannels; ++c)
        {
            // Non-finite samples are left out, since one NaN would stay in both envelopes.
            const float x = channels[c][i];
            if (std::isfinite (x))
                peak = juce::jmax (peak, std::abs (x));
        }

        fastEnvelope += (peak - fastEnvelope) * (peak > fastEnvelope ? fastAttack : fastRelease);
        slowEnvelope += (peak - slowEnvelope) * (peak > slowEnvelope ? slowAttack : slowRelease);

        // Envelopes of 0.5 and 0.1 give 0.4 / 0.51, about 0.78; when the fast one falls below the
        // slow one, the clamp gives 0.
        const float transient = juce::jlimit (0.0f, 1.0f, (fastEnvelope - slowEnvelope) / (fastEnvelope + transientFloor));
        const float goal = 1.0f + lift * transient;
        gain += (goal - gain) * (gain < goal ? gainRise : gainFall);
        if (settling && std::abs (gain - 1.0f) <= settledGainDistance)
            gain = 1.0f;

        // One gain for all channels keeps their balance.
        for (int c = 0; c < numChannels; ++c)
        {
            const float y = channels[c][i] * gain;
            channels[c][i] = std::isfinite (y) ? y : 0.0f;
        }
    }
}

} // namespace quorvalen
