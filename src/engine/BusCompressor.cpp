/*
 * Compresses a mono or stereo signal with a single control: the amount sets threshold, ratio and
 * makeup gain together. Each block first moves the amount toward its target and recomputes the
 * derived values if it changed. The samples then go through three passes in chunks of up to 64,
 * sharing one array that holds target reductions, then smoothed ones, which finally become gains.
 * The smoothed reduction carries over between chunks and blocks, and prepare has to run before
 * process does anything.
 */
#include "BusCompressor.h"

#include "TrackEffectParameters.h"
#include "TrackVectorMath.h"

#include <cmath>
#include <limits>

namespace quorvalen
{
namespace
{
constexpr float snapDistance = 1.0e-5f;
constexpr float settledReductionDb = 1.0e-4f;
constexpr float makeupReferenceDbfs = -12.0f;
constexpr float halfKneeDb = 3.0f;
constexpr float maxThresholdDropDb = 24.0f;
constexpr float maxExtraRatio = 3.0f;
constexpr int chunkSamples = 64;

// dB conversions through base 2, which the maths library does fastest.
constexpr float log2ToDb = 6.0205999f;      // 20 log10(2)
constexpr float dbToLog2 = 0.16609640f;     // 1 / log2ToDb

float coefficientFor (double timeConstantSeconds, double sampleRateHz)
{
    // The share of the remaining distance kept per sample. For 12 ms at 48000 Hz it is exp (-1 /
    // 576), about 0.9983, so after 576 samples some 37 % of the distance is left.
    return (float) juce::jlimit (0.0, 1.0, std::exp (-1.0 / (timeConstantSeconds * sampleRateHz)));
}
} // namespace

BusCompressor::BusCompressor (float maxMakeupDbToUse) noexcept
    : maxMakeupDb (maxMakeupDbToUse)
{
}

void BusCompressor::setAmount (float newAmount, ParameterChange change) noexcept
{
    amount.setTarget (clampUnitOrZero (newAmount));
    immediateChange.raise (change);
}

void BusCompressor::prepare (double newSampleRateHz, int numChannels) noexcept
{
    sampleRateHz = validSampleRateHz (newSampleRateHz);
    channels = juce::jlimit (1, 2, numChannels);
    amount.jumpToTarget();
    attackCoeff = coefficientFor (0.012, sampleRateHz);
    releaseCoeff = coefficientFor (0.25, sampleRateHz);
    // Has to follow the jump above, since all derived values come from the current amount.
    updateParameters();
    gainReductionDb = 0.0f;
    active = true;
    immediateChange.clear();
}

void BusCompressor::reset() noexcept
{
    gainReductionDb = 0.0f;
}

float BusCompressor::staticReductionDb (float overDb) const noexcept
{
    if (overDb <= -halfKneeDb)
        return 0.0f;
    if (overDb >= halfKneeDb)
        return slope * overDb;
    // The knee is a parabola that meets both straight parts. With a slope of 0.75 it gives 0.56 dB
    // at the threshold and 2.25 dB at 3 dB over, the same as slope * overDb there.
    const float intoKnee = overDb + halfKneeDb;
    return slope * intoKnee * intoKnee / (4.0f * halfKneeDb);
}

void BusCompressor::updateParameters() noexcept
{
    const float a = juce::jlimit (0.0f, 1.0f, amount.getCurrent());
    thresholdDb = -maxThresholdDropDb * a;
    ratio = 1.0f + maxExtraRatio * a;
    // The dB taken off for each dB over the threshold: a ratio of 4 gives 0.75.
    slope = 1.0f - 1.0f / juce::jmax (ratio, 1.0f);

    // Makeup equals the reduction a steady -12 dBFS peak would get, up to the maximum. At full
    // amount the threshold is -24 dB, so that peak is 12 dB over and asks for 9 dB.
    const float makeupDb = juce::jmin (maxMakeupDb, staticReductionDb (makeupReferenceDbfs - thresholdDb));
    makeupGain = makeupDb > 0.0f ? std::pow (10.0f, makeupDb / 20.0f) : 1.0f;
    // The bottom of the knee as a linear peak, so it compares directly with samples; at full
    // amount it is -27 dB, about 0.045.
    kneeFloor = std::pow (10.0f, (thresholdDb - halfKneeDb) / 20.0f);
}

void BusCompressor::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (! active || numSamples <= 0)
        return;

    if (immediateChange.take())
    {
        amount.jumpToTarget();
        updateParameters();
    }

    if (amount.glide (blockGlideFactor (numSamples, sampleRateHz), snapDistance))
        updateParameters();

    // An amount of zero is not enough to skip the block: a reduction still being released has to
    // fade out first, or the level would jump.
    if (amount.getCurrent() <= 0.0f && gainReductionDb <= settledReductionDb && makeupGain == 1.0f)
        return;

    const int numChannels = juce::jmin (channels, buffer.getNumChannels());
    if (numChannels < 1)
        return;

    float* left = buffer.getWritePointer (0, startSample);
    float* right = numChannels > 1 ? buffer.getWritePointer (1, startSample) : nullptr;

    for (int done = 0; done < numSamples; done += chunkSamples)
    {
        const int count = juce::jmin (chunkSamples, numSamples - done);
        float reductionDb[chunkSamples];
        findTargetReductions (left + done, right != nullptr ? right + done : nullptr, reductionDb, count);
        smoothReductions (reductionDb, count);
        applyGains (left + done, right != nullptr ? right + done : nullptr, reductionDb, count);
    }
}

// The static curve of every sample's linked peak, four lanes at a time; the
// logarithm's result is discarded for peaks below the knee.
void BusCompressor::findTargetReductions (const float* left, const float* right, float* reductionDb, int count) const noexcept
{
    for (int i = 0; i < count; i += 4)
    {
        // The chunk size is a multiple of 4, so a partial vector can occur only at the end of the
        // block.
        const int lanes = juce::jmin (4, count - i);
        // The louder channel sets the reduction for both, which keeps the stereo balance.
        auto peak = vec::abs (lanes == 4 ? vec::load (left + i) : vec::loadPartial (left + i, lanes));
        if (right != nullptr)
            peak = vec::max (peak, vec::abs (lanes == 4 ? vec::load (right + i) : vec::loadPartial (right + i, lanes)));

        // The floor keeps the logarithm of silence finite. A peak of 0.5 has a log2 of -1, or
        // -6.02 dB, which is 17.98 dB over a threshold of -24.
        const auto overDb = vec::log2Positive (vec::max (peak, vec::splat (1.0e-9f))) * log2ToDb - thresholdDb;
        const auto intoKnee = overDb + halfKneeDb;
        // The same curve as staticReductionDb, with the pieces computed for all lanes and then
        // selected. The two must change together, or the makeup gain no longer matches the
        // compression.
        auto curve = vec::select (overDb >= halfKneeDb, slope * overDb, slope * intoKnee * intoKnee * (1.0f / (4.0f * halfKneeDb)));
        curve = vec::select (overDb <= -halfKneeDb, vec::splat (0.0f), curve);
        const auto target = vec::select (peak > kneeFloor, curve, vec::splat (0.0f));

        if (lanes == 4)
            vec::store (reductionDb + i, target);
        else
            vec::storePartial (reductionDb + i, target, lanes);
    }
}

// The attack/release smoothing is a recursion, so it stays scalar; it turns
// each target into the smoothed reduction, in place.
void BusCompressor::smoothReductions (float* reductionDb, int count) noexcept
{
    float reduction = gainReductionDb;  // a local: the stores below cannot alias it

    for (int i = 0; i < count; ++i)
    {
        const float target = reductionDb[i];
        // A growing reduction uses the attack time, a shrinking one the slower release.
        reduction = target + (reduction - target) * (target > reduction ? attackCoeff : releaseCoeff);
        // Written as a negation so that NaN also ends up at 0. Tiny values become exactly 0, which
        // applyGains tests for.
        if (! (reduction >= settledReductionDb) || reduction > std::numeric_limits<float>::max())
            reduction = 0.0f;
        reductionDb[i] = reduction;
    }

    gainReductionDb = reduction;
}

void BusCompressor::applyGains (float* left, float* right, const float* reductionDb, int count) const noexcept
{
    for (int i = 0; i < count; i += 4)
    {
        const int lanes = juce::jmin (4, count - i);
        const auto reduction = lanes == 4 ? vec::load (reductionDb + i) : vec::loadPartial (reductionDb + i, lanes);
        // A reduction of 6.02 dB becomes 2^-1, half the makeup gain. Lanes without reduction get
        // exactly makeupGain, free of any rounding in the power function.
        const auto gain = vec::select (reduction == 0.0f, vec::splat (makeupGain),
                                       makeupGain * vec::exp2NonPositive (reduction * -dbToLog2));

        for (float* channel : { left, right })
        {
            if (channel == nullptr)
                continue;
            if (lanes == 4)
                vec::store (channel + i, vec::load (channel + i) * gain);
            else
                vec::storePartial (channel + i, vec::loadPartial (channel + i, lanes) * gain, lanes);
        }
    }
}

} // namespace quorvalen
