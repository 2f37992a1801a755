#pragma once

#include "GlidingParameter.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace quorvalen
{
/** Transient emphasis: while the short-term level rises above the long-term
    level the track is lifted, by up to +6 dB at amount 1, and the lift decays
    again with a 50 ms time constant. Channel-linked.

    The amount target is a relaxed atomic written by the message thread; the
    audio thread glides toward it once per block. */
class PunchShaper
{
public:
    /** 10^(6/20): the largest gain punch applies. */
    static constexpr float maxGain = 1.9952623f;

    // Thread: message.
    /** Amount clamped to 0..1 (not finite: 0). */
    void setTarget (float amount, ParameterChange change) noexcept;

    // Thread: the owner's prepare or reset, while no block runs through this effect.
    void prepare (double sampleRateHz) noexcept;
    /** Current amount = target, envelopes cleared, gain back to unity. */
    void reset() noexcept;

    // Thread: audio. Non-finite samples come out as 0 while punch is working.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

private:
    double sampleRateHz = 44100.0;
    bool active = false;
    GlidingParameter<float> amount { 0.0f };
    ImmediateChangeRequest immediateChange;
    float fastEnvelope = 0.0f, slowEnvelope = 0.0f;
    float gain = 1.0f;
    float fastAttack = 1.0f, fastRelease = 1.0f, slowAttack = 1.0f, slowRelease = 1.0f, gainRise = 1.0f, gainFall = 1.0f;
};

} // namespace quorvalen
