#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>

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
    void setTargets (float drive, float mix, bool immediate) noexcept;
    void setDrive (float drive, bool immediate) noexcept;
    void setMix (float mix, bool immediate) noexcept;

    // Thread: the owner's prepare or reset, while no block runs through this effect.
    void prepare (double sampleRateHz) noexcept;
    /** Forgets the previous input samples; parameters stay. */
    void reset() noexcept;

    // Thread: audio. Channels 0 and 1; non-finite input samples count as 0.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

private:
    void requestImmediate (bool immediate) noexcept;
    void updateCurve() noexcept;

    double sampleRateHz = 44100.0;
    bool active = false;
    std::atomic<float> targetDrive { 0.0f };
    std::atomic<float> targetMix { 1.0f };
    std::atomic<bool> immediateRequested { false };
    float currentDrive = 0.0f;
    float currentMix = 1.0f;
    float k = 1.0f;
    float norm = 1.0f;
    float previousInput[2] {};
};

} // namespace quorvalen
