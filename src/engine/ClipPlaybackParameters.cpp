/*
 * Turns raw clip parameters into bounded records and evaluates the curves a renderer applies to a
 * clip: envelope points, transition fades and the slowing of a stop. Parsing and the make
 * functions run first and bring values into range; the gain, speed and distance functions then
 * work from those records without keeping any state. The three stop functions share one elapsed
 * fraction or speed, which keeps position and level in step.
 */
#include "engine/ClipPlaybackParameters.h"

#include "core/TimedPoints.h"
#include "engine/TrackEffectParameters.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr int describedPointLimit = 8;

// Far beyond any clip, and small enough that the conversion to int64 is defined.
constexpr double maxStopLengthSamples = 4.0e18;

double elapsedFraction (double stopSamples, double elapsedSamples) noexcept
{
    // Callers must have ruled out a stop time of 0 or less, as this divides by it.
    return std::clamp (elapsedSamples, 0.0, stopSamples) / stopSamples;
}
} // namespace

ClipEnvelope parseEnvelopePoints (const juce::Array<juce::var>& points)
{
    static const juce::Identifier timeKey ("timeMs"), gainKey ("gain");

    ClipEnvelope envelope;
    // The last argument is the gain given to a point that has none, so such a point plays at
    // unity.
    const auto read = readTimedPoints (points, timeKey, gainKey, 1.0);
    envelope.lane.points.reserve (read.points.size());

    for (const auto& point : read.points)
        envelope.lane.addPoint (point.timeMs, (float) std::clamp (point.value, 0.0, (double) maxEnvelopeGain));

    return envelope;
}

juce::String describeEnvelope (const ClipEnvelope& envelope)
{
    const auto& points = envelope.lane.points;
    const auto described = std::min ((int) points.size(), describedPointLimit);
    // The count covers all points, even when only the first few are listed.
    juce::String text = "n=" + juce::String ((int) points.size()) + " [";

    for (int i = 0; i < described; ++i)
    {
        if (i > 0)
            text << ", ";
        text << juce::String (points[(size_t) i].timeMs) << "ms:" << juce::String (points[(size_t) i].value, 3);
    }

    if ((int) points.size() > describedPointLimit)
        text << ", ...";

    return text + "]";
}

//==============================================================================
FadeShape fadeShapeFromCode (int code) noexcept
{
    return code == static_cast<int> (FadeShape::linear) ? FadeShape::linear : FadeShape::equalPower;
}

float fadeGainAt (const ClipFadeRegions& fades, int64_t a) noexcept
{
    double gain = 1.0;

    if (fades.hasFadeIn)
    {
        if (a <= fades.fadeInStartSamples)
            return 0.0f;

        if (a < fades.fadeInEndSamples)
        {
            // Halfway through the span v is 0.5, which gives a gain of 0.5 for a linear fade and
            // about 0.707 for equal power. The early return and the test above keep the divisor
            // above 0.
            const auto v = (double) (a - fades.fadeInStartSamples)
                         / (double) (fades.fadeInEndSamples - fades.fadeInStartSamples);
            gain = fades.fadeInShape == FadeShape::linear ? v : std::sin (v * juce::MathConstants<double>::halfPi);
        }
    }

    if (fades.hasFadeOut && a >= fades.fadeOutStartSamples)
    {
        if (a >= fades.fadeOutEndSamples)
            return 0.0f;

        const auto v = (double) (a - fades.fadeOutStartSamples)
                     / (double) (fades.fadeOutEndSamples - fades.fadeOutStartSamples);
        // Multiplying keeps the fade-in's effect where the two spans overlap: two linear fades,
        // each at their midpoint, give 0.25.
        gain *= fades.fadeOutShape == FadeShape::linear ? 1.0 - v : std::cos (v * juce::MathConstants<double>::halfPi);
    }

    return (float) gain;
}

//==============================================================================
double clampBackspinSpeed (double speed) noexcept
{
    return std::isfinite (speed) ? std::clamp (speed, minBackspinSpeed, maxBackspinSpeed) : minBackspinSpeed;
}

double clampStopCurve (double curve) noexcept
{
    return std::isfinite (curve) ? std::clamp (curve, minStopCurve, maxStopCurve) : minStopCurve;
}

int64_t stopLengthSamples (double seconds, double fileRateHz) noexcept
{
    const auto samples = (seconds > 0.0 ? seconds : 0.0) * validSampleRateHz (fileRateHz);
    if (! (samples >= 1.0))
        return 0;

    return (int64_t) std::min (samples, maxStopLengthSamples);
}

BackspinSettings makeBackspinSettings (double seconds, double speed, double curve, double fileRateHz) noexcept
{
    // The values fill the record by position, so their order must match the field order of
    // BackspinSettings.
    return { stopLengthSamples (seconds, fileRateHz), clampBackspinSpeed (speed), clampStopCurve (curve) };
}

BrakeSettings makeBrakeSettings (double seconds, double curve, double fileRateHz) noexcept
{
    return { stopLengthSamples (seconds, fileRateHz), clampStopCurve (curve) };
}

double stopSpeed (StopShape shape, double stopSamples, double elapsedSamples) noexcept
{
    if (! (stopSamples > 0.0))
        return 0.0;

    // A brake with curve 2 has slowed to 0.25 of normal speed at half its stop time.
    return shape.initialSpeed * std::pow (1.0 - elapsedFraction (stopSamples, elapsedSamples), shape.curve);
}

double stopDistance (StopShape shape, double stopSamples, double elapsedSamples) noexcept
{
    if (! (stopSamples > 0.0))
        return 0.0;

    const auto remaining = 1.0 - elapsedFraction (stopSamples, elapsedSamples);
    // The closed integral of stopSpeed; change both together. A brake of 44100 samples with curve
    // 1 covers 16537.5 source samples by half time and 22050 in total. The result carries no
    // direction, so a backspin's caller has to apply it backwards.
    return stopSamples / (shape.curve + 1.0) * shape.initialSpeed * (1.0 - std::pow (remaining, shape.curve + 1.0));
}

float stopGain (StopShape shape, double stopSamples, double elapsedSamples) noexcept
{
    if (! (stopSamples > 0.0))
        return 1.0f;

    if (elapsedSamples >= stopSamples)
        return 0.0f;

    const auto speed = stopSpeed (shape, stopSamples, elapsedSamples);
    // The threshold is on speed, not time. With curve 1 a brake fades over the last 15 percent of
    // its stop, a backspin at speed 12 only over the last 1.25 percent.
    if (speed >= stopFadeSpeed)
        return 1.0f;

    // Meets the branch above without a step: speed 0.15 gives 1, 0.075 gives 0.5 and 0 gives 0.
    return (float) (0.5 - 0.5 * std::cos (juce::MathConstants<double>::pi * speed / stopFadeSpeed));
}

} // namespace quorvalen
