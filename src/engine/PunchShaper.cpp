/*
 * Shapes transients by comparing two envelope followers on the loudest channel's level, one quick
 * and one slow, and turning their gap into a smoothed gain shared by every channel. Each block
 * first moves the amount toward its target, then works through short chunks: peaks, then a
 * per-sample gain, then the multiply. Envelopes and gain carry over between blocks, so splitting
 * the audio differently does not restart them. Processing does nothing until prepare has set the
 * coefficients.
 */
#include "PunchShaper.h"

#include "TrackEffectParameters.h"
#include "TrackVectorMath.h"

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
constexpr int chunkSamples = 64;

// Share of the remaining distance covered per sample, so about 63% is covered after one time
// constant. For 0.5 ms at 44100 Hz: 1 - exp(-1 / 22.05), about 0.044.
float onePoleCoefficient (double timeConstantSeconds, double sampleRateHz)
{
    return (float) (1.0 - std::exp (-1.0 / (timeConstantSeconds * sampleRateHz)));
}

/** The largest magnitude over all channels per sample; non-finite samples count as 0. */
void findPeaks (float* const* channels, int numChannels, int first, float* peaks, int count) noexcept
{
    for (int i = 0; i < count; i += 4)
    {
        const int lanes = juce::jmin (4, count - i);
        auto peak = vec::splat (0.0f);
        for (int c = 0; c < numChannels; ++c)
        {
            const float* samples = channels[c] + first + i;
            const auto x = vec::abs (lanes == 4 ? vec::load (samples) : vec::loadPartial (samples, lanes));
            // A NaN let through here would enter the envelope recursions and stay there until a
            // reset.
            peak = vec::max (peak, vec::select (vec::isFinite (x), x, vec::splat (0.0f)));
        }
        if (lanes == 4)
            vec::store (peaks + i, peak);
        else
            vec::storePartial (peaks + i, peak, lanes);
    }
}

/** Every channel times its sample's gain; a non-finite product becomes 0. */
void applyGains (float* const* channels, int numChannels, int first, const float* gains, int count) noexcept
{
    for (int c = 0; c < numChannels; ++c)
    {
        for (int i = 0; i < count; i += 4)
        {
            const int lanes = juce::jmin (4, count - i);
            float* samples = channels[c] + first + i;
            const auto g = lanes == 4 ? vec::load (gains + i) : vec::loadPartial (gains + i, lanes);
            auto y = (lanes == 4 ? vec::load (samples) : vec::loadPartial (samples, lanes)) * g;
            y = vec::select (vec::isFinite (y), y, vec::splat (0.0f));
            if (lanes == 4)
                vec::store (samples, y);
            else
                vec::storePartial (samples, y, lanes);
        }
    }
}
} // namespace

void PunchShaper::setTarget (float newAmount, ParameterChange change) noexcept
{
    // The target goes first: raised earlier, the request could be taken by a block that then jumps
    // to the old target.
    amount.setTarget (clampUnitOrZero (newAmount));
    immediateChange.raise (change);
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
    immediateChange.clear();
    reset();
    active = true;
}

void PunchShaper::reset() noexcept
{
    amount.jumpToTarget();
    fastEnvelope = slowEnvelope = 0.0f;
    gain = 1.0f;
}

void PunchShaper::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (! active || numSamples <= 0)
        return;

    if (immediateChange.take())
        amount.jumpToTarget();
    else
        amount.glide (blockGlideFactor (numSamples, sampleRateHz), snapDistance);

    const float currentAmount = amount.getCurrent();

    // The exact comparison works because the settling branch below sets the gain to exactly 1.
    // Until then processing continues, so turning punch off fades the lift out without a step.
    if (currentAmount <= silentAmount && gain == 1.0f)
    {
        fastEnvelope = slowEnvelope = 0.0f;
        return;
    }

    const int numChannels = buffer.getNumChannels();
    float* const* channels = buffer.getArrayOfWritePointers();
    // At amount 0.5 this is about 0.498, so the gain can approach 1.498 at most.
    const float lift = currentAmount * (maxGain - 1.0f);
    const bool settling = currentAmount <= silentAmount;

    // Peaks and the final multiply are lane-parallel; only the envelopes and
    // the gain are recursions. They run on locals, which the compiler can keep
    // in registers while it writes the gain array.
    float fast = fastEnvelope, slow = slowEnvelope, g = gain;

    for (int done = 0; done < numSamples; done += chunkSamples)
    {
        const int count = juce::jmin (chunkSamples, numSamples - done);
        const int first = startSample + done;
        float gains[chunkSamples];
        // The array holds peaks here; the loop below overwrites each with its gain.
        findPeaks (channels, numChannels, first, gains, count);

        for (int i = 0; i < count; ++i)
        {
            const float peak = gains[i];
            fast += (peak - fast) * (peak > fast ? fastAttack : fastRelease);
            slow += (peak - slow) * (peak > slow ? slowAttack : slowRelease);

            // With fast 0.5 and slow 0.2 this gives 0.3 / 0.51, about 0.59, and at amount 1 a goal
            // near 1.59. During a decay fast drops below slow, and the clamp keeps that from
            // becoming a cut.
            const float transient = juce::jlimit (0.0f, 1.0f, (fast - slow) / (fast + transientFloor));
            const float goal = 1.0f + lift * transient;
            g += (goal - g) * (g < goal ? gainRise : gainFall);
            // An exponential approach may never land on 1 by itself, which would keep the early
            // return in process from being taken.
            if (settling && std::abs (g - 1.0f) <= settledGainDistance)
                g = 1.0f;
            gains[i] = g;
        }

        applyGains (channels, numChannels, first, gains, count);
    }

    fastEnvelope = fast;
    slowEnvelope = slow;
    gain = g;
}

} // namespace quorvalen
