#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Owns the arrangement's clip playback: the clip sources it will register
    with the bus graph (none yet, so it registers nothing), their per-clip
    parameters, and the engine-wide lengths of the brake and backspin stops.

    Thread: message. */
class ClipPlayer
{
public:
    static constexpr double defaultStopSeconds = 0.6;
    static constexpr double defaultBackspinSpeed = 6.0;
    static constexpr double defaultBackspinCurve = 3.0;
    static constexpr double defaultBrakeCurve = 2.0;

    ClipPlayer() = default;

    /** The fades a transition gives the clip's two ends, in timeline ms; a
        shape of 1 is linear. False when the player holds no source for the
        clip, which today is every clip. */
    bool setClipTransitionFades (const juce::String& clipId, bool hasFadeIn, double fadeInStartMs, double fadeInEndMs,
                                 bool hasFadeOut, double fadeOutStartMs, double fadeOutEndMs, int fadeInShape,
                                 int fadeOutShape);

    /** Defaults for stops that name no length: the seconds not below 0, speed
        2..12, curve 1..4; a speed or curve that is not finite takes the
        lowest value. */
    void setBackspinDefaults (double seconds, double speed, double curve);
    void setBrakeDefaults (double seconds, double curve);
    double getBackspinDefaultSeconds() const noexcept { return backspinDefaultSeconds; }
    double getBackspinDefaultSpeed() const noexcept { return backspinDefaultSpeed; }
    double getBackspinDefaultCurve() const noexcept { return backspinDefaultCurve; }
    double getBrakeDefaultSeconds() const noexcept { return brakeDefaultSeconds; }
    double getBrakeDefaultCurve() const noexcept { return brakeDefaultCurve; }

private:
    double brakeDefaultSeconds = defaultStopSeconds, brakeDefaultCurve = defaultBrakeCurve;
    double backspinDefaultSeconds = defaultStopSeconds, backspinDefaultSpeed = defaultBackspinSpeed,
           backspinDefaultCurve = defaultBackspinCurve;

    JUCE_DECLARE_NON_COPYABLE (ClipPlayer)
};

} // namespace quorvalen
