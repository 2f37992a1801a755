#pragma once

#include "GlidingParameter.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>

namespace quorvalen
{
/** Sample-rate and bit-depth reduction: a sample-and-hold at `rate` (1 takes
    every sample, 0.01 one in a hundred), quantised to `bits` (1..16), lifted by
    `boost` (0..1 is 0..12 dB) and blended in by `mix`. A change of bit depth
    crossfades over 240 samples instead of gliding; a further change waits for
    the running crossfade to end. Transparent and skipped at mix 0.

    Targets are relaxed atomics written by the message thread; the audio thread
    glides rate, boost and mix toward them once per block. */
class BitCrusher
{
public:
    static constexpr int bitsCrossfadeSamples = 240;

    // Thread: message.
    /** Rate 0.01..1 (not finite: 1), bits to the nearest integer 1..16 (not
        finite: 16), boost and mix 0..1 (not finite: 0). */
    void setTargets (float rate, float bits, float boost, float mix, ParameterChange change) noexcept;
    void setRate (float rate, ParameterChange change) noexcept;
    void setBits (float bits, ParameterChange change) noexcept;
    void setBoost (float boost, ParameterChange change) noexcept;
    void setMix (float mix, ParameterChange change) noexcept;

    // Thread: the owner's prepare or reset, while no block runs through this effect.
    void prepare (double sampleRateHz, int numChannels) noexcept;
    /** Drops the held samples; parameters stay. */
    void reset() noexcept;

    // Thread: audio.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

private:
    void takeAllTargets() noexcept;
    void smoothParameters (int numSamples) noexcept;
    void updateBoostGain() noexcept;
    float quantise (float sample, int bits) const noexcept;

    double sampleRateHz = 44100.0;
    int channels = 2;
    bool active = false;
    GlidingParameter<float> rate { 1.0f };
    GlidingParameter<float> boost { 0.0f };
    GlidingParameter<float> mix { 0.0f };
    ImmediateChangeRequest immediateChange;
    // Bit depth does not glide: a change crossfades between two quantisers.
    std::atomic<int> targetBits { 16 };
    int currentBits = 16;
    int nextBits = 16;
    int crossfadeCounter = 0;
    float phase = 0.0f;
    bool holding = false;
    float boostGain = 1.0f;
    float held[2] {};
};

} // namespace quorvalen
