#pragma once

#include "GlidingParameter.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>

namespace quorvalen
{
/** The last stage of an output: an instantaneous, channel-linked soft ceiling
    at -1 dBFS with a cubic knee from -2 dBFS. No look-ahead, so no latency.
    Switching it on or off crossfades between the dry and the limited signal
    over 5 ms.

    Whether on or off, non-finite samples (NaN, Inf) leave it as silence: one
    bad sample must not reach the device, nor spread to the other channels
    through the linked gain. Each replaced sample is counted.

    Whether it is enabled is the target of the limited signal's share (1 on,
    0 off), written by the message thread; an immediate change is taken by the
    next block. */
class SafetyLimiter
{
public:
    static constexpr float kneeStart = 0.79432823f;  // 10^-0.1, -2 dBFS
    static constexpr float ceiling = 0.89125094f;    // 10^-0.05, -1 dBFS
    static constexpr double switchSeconds = 0.005;

    explicit SafetyLimiter (bool enabled) noexcept;

    // Thread: message.
    /** A gliding change crossfades over 5 ms. */
    void setEnabled (bool enabled, ParameterChange change) noexcept;
    bool isEnabled() const noexcept { return limitedShare.getTarget() > 0.0f; }

    // Thread: the owner's prepare or reset, while no block runs through it.
    /** The crossfade snaps to the enabled state. */
    void prepare (double sampleRateHz) noexcept;
    void reset() noexcept;

    // Thread: audio (or an offline render's thread).
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

    // Thread: any.
    /** Non-finite samples replaced with silence since construction. */
    uint64_t getNonFiniteSampleCount() const noexcept { return nonFiniteSamples.load (std::memory_order_relaxed); }

private:
    void scrubNonFinite (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

    double sampleRateHz = 44100.0;
    float step = 1.0f;
    GlidingParameter<float> limitedShare;  // 0 dry .. 1 limited; moves by `step` per sample
    ImmediateChangeRequest immediateChange;
    std::atomic<uint64_t> nonFiniteSamples { 0 };
};

} // namespace quorvalen
