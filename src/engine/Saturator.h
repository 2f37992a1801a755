#pragma once

#include "GlidingParameter.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace quorvalen
{
/** tanh saturation with first-order antiderivative anti-aliasing, normalised
    so a full-scale input stays at full scale. Drive 0..1 sets the curve's
    steepness (k = 9 drive^2 + 1), mix 0..1 blends it in; the effect is
    transparent and skipped at drive 0 or mix 0.

    Targets are relaxed atomics written by the message thread; the audio thread
    glides toward them once per block. */
class Saturator
{
public:
    // Thread: message.
    /** Drive clamped 0..1 (not finite: 0), mix clamped 0..1 (not finite: 1). */
    void setTargets (float drive, float mix, ParameterChange change) noexcept;
    void setDrive (float drive, ParameterChange change) noexcept;
    void setMix (float mix, ParameterChange change) noexcept;

    // Thread: the owner's prepare or reset, while no block runs through this effect.
    void prepare (double sampleRateHz) noexcept;
    /** Forgets the previous input samples; parameters stay. */
    void reset() noexcept;

    // Thread: audio. Channels 0 and 1; non-finite input samples count as 0.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

private:
    void updateCurve() noexcept;

    double sampleRateHz = 44100.0;
    bool active = false;
    GlidingParameter<float> drive { 0.0f };
    GlidingParameter<float> mix { 1.0f };
    ImmediateChangeRequest immediateChange;
    float k = 1.0f;
    float norm = 1.0f;
    float previousInput[2] {};
};

} // namespace quorvalen
