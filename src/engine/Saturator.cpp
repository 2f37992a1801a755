#include "Saturator.h"

#include "TrackEffectParameters.h"
#include "TrackVectorMath.h"

#include <cmath>

namespace quorvalen
{
namespace
{
constexpr float snapDistance = 1.0e-5f;
constexpr float silentSetting = 1.0e-5f;
/** Steps u0 -> u1 up to this size use the expansion about the midpoint. */
constexpr float seriesReach = 0.5f;

bool anyLane (vec::Int4 mask) noexcept { return (mask[0] | mask[1] | mask[2] | mask[3]) != 0; }

/** The anti-aliased curve for four consecutive steps: the mean of tanh over
    [u0, u1], that is (ln cosh u1 - ln cosh u0) / (u1 - u0), or tanh(u) when
    the two meet.

    In single precision that divided difference cancels badly for small steps
    (the step can be as small as 1e-5). Small steps therefore use its Taylor
    expansion about the midpoint m, with t = tanh m and h = (u1 - u0) / 2:
    t + F3 h^2/3! + F5 h^4/5! + F7 h^6/7!, where F3, F5 and F7 are the
    derivatives of ln cosh written in t (error below 1e-7 up to |u1 - u0| = 0.5).
    Larger steps take the divided difference with the |u| parts subtracted on
    their own, so the small ln(1 + e^-2|u|) parts keep their precision. */
vec::Float4 antiAliasedTanh (vec::Float4 u0, vec::Float4 u1) noexcept
{
    const auto step = u1 - u0;
    const auto midpoint = 0.5f * (u0 + u1);
    const auto y = vec::expNonPositive (-2.0f * vec::abs (midpoint));
    const auto magnitude = (1.0f - y) / (1.0f + y);
    const auto t = vec::select (midpoint < 0.0f, -magnitude, magnitude);
    const auto q = t * t;
    const auto h2 = 0.25f * step * step;
    const auto f3 = -2.0f + 2.0f * q;
    const auto f5 = 16.0f + q * (-40.0f + 24.0f * q);
    const auto f7 = -272.0f + q * (1232.0f + q * (-1680.0f + 720.0f * q));
    const auto series = t + h2 * t * (f3 * (1.0f / 6.0f) + h2 * (f5 * (1.0f / 120.0f) + h2 * f7 * (1.0f / 5040.0f)));

    const auto far = vec::abs (step) > seriesReach;
    if (! anyLane (far))
        return series;

    const auto tail0 = vec::log1pUnit (vec::expNonPositive (-2.0f * vec::abs (u0)));
    const auto tail1 = vec::log1pUnit (vec::expNonPositive (-2.0f * vec::abs (u1)));
    const auto divided = ((vec::abs (u1) - vec::abs (u0)) + (tail1 - tail0)) / vec::select (far, step, vec::splat (1.0f));
    return vec::select (far, divided, series);
}
} // namespace

void Saturator::setTargets (float newDrive, float newMix, ParameterChange change) noexcept
{
    drive.setTarget (clampUnitOrZero (newDrive));
    mix.setTarget (clampUnitOrOne (newMix));
    immediateChange.raise (change);
}

void Saturator::setDrive (float newDrive, ParameterChange change) noexcept
{
    drive.setTarget (clampUnitOrZero (newDrive));
    immediateChange.raise (change);
}

void Saturator::setMix (float newMix, ParameterChange change) noexcept
{
    mix.setTarget (clampUnitOrOne (newMix));
    immediateChange.raise (change);
}

void Saturator::prepare (double newSampleRateHz) noexcept
{
    sampleRateHz = validSampleRateHz (newSampleRateHz);
    immediateChange.clear();
    drive.jumpToTarget();
    mix.jumpToTarget();
    updateCurve();
    reset();
    active = true;
}

void Saturator::reset() noexcept
{
    previousInput[0] = previousInput[1] = 0.0f;
}

void Saturator::updateCurve() noexcept
{
    const float currentDrive = drive.getCurrent();
    k = 9.0f * currentDrive * currentDrive + 1.0f;
    norm = 1.0f / std::tanh (k);
}

void Saturator::process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    if (! active || numSamples <= 0)
        return;

    if (immediateChange.take())
    {
        drive.jumpToTarget();
        mix.jumpToTarget();
        updateCurve();
    }
    else
    {
        const float t = blockGlideFactor (numSamples, sampleRateHz);
        const bool driveMoved = drive.glide (t, snapDistance);
        const bool mixMoved = mix.glide (t, snapDistance);
        if (driveMoved || mixMoved)
            updateCurve();
    }

    if (drive.getCurrent() <= silentSetting || mix.getCurrent() <= silentSetting)
        return;

    const float wet = drive.getCurrent() * mix.getCurrent();
    const int numChannels = juce::jmin (2, buffer.getNumChannels());

    for (int c = 0; c < numChannels; ++c)
    {
        float* samples = buffer.getWritePointer (c, startSample);
        float previous = previousInput[c];

        int i = 0;

        // Two vectors per pass: their polynomial chains are independent, so
        // the processor overlaps them instead of waiting on one.
        for (; i + 8 <= numSamples; i += 8)
        {
            auto x0 = vec::load (samples + i);
            auto x1 = vec::load (samples + i + 4);
            x0 = vec::select (vec::isFinite (x0), x0, vec::splat (0.0f));
            x1 = vec::select (vec::isFinite (x1), x1, vec::splat (0.0f));
            const vec::Float4 before0 { previous, x0[0], x0[1], x0[2] };
            const vec::Float4 before1 { x0[3], x1[0], x1[1], x1[2] };
            const auto slope0 = antiAliasedTanh (k * before0, k * x0);
            const auto slope1 = antiAliasedTanh (k * before1, k * x1);
            vec::store (samples + i, x0 + (slope0 * norm - x0) * wet);
            vec::store (samples + i + 4, x1 + (slope1 * norm - x1) * wet);
            previous = x1[3];
        }

        for (; i < numSamples; i += 4)
        {
            const int count = juce::jmin (4, numSamples - i);
            auto x = vec::loadPartial (samples + i, count);
            x = vec::select (vec::isFinite (x), x, vec::splat (0.0f));
            const vec::Float4 before { previous, x[0], x[1], x[2] };
            const auto slope = antiAliasedTanh (k * before, k * x);
            vec::storePartial (samples + i, x + (slope * norm - x) * wet, count);
            previous = x[count - 1];
        }

        previousInput[c] = previous;
    }
}

} // namespace quorvalen
