#pragma once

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
    void setTargets (float rate, float bits, float boost, float mix, bool immediate) noexcept;
    void setRate (float rate, bool immediate) noexcept;
    void setBits (float bits, bool immediate) noexcept;
    void setBoost (float boost, bool immediate) noexcept;
    void setMix (float mix, bool immediate) noexcept;

    // Thread: the owner's prepare or reset, while no block runs through this effect.
    void prepare (double sampleRateHz, int numChannels) noexcept;
    /** Drops the held samples; parameters stay. */
    void reset() noexcept;

    // Thread: audio.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

private:
    void requestImmediate (bool immediate) noexcept;
    void smoothParameters (int numSamples) noexcept;
    void updateBoostGain() noexcept;
    float quantise (float sample, int bits) const noexcept;

    double sampleRateHz = 44100.0;
    int channels = 2;
    bool active = false;
    std::atomic<float> targetRate { 1.0f };
    std::atomic<int> targetBits { 16 };
    std::atomic<float> targetBoost { 0.0f };
    std::atomic<float> targetMix { 0.0f };
    std::atomic<bool> immediateRequested { false };
    float currentRate = 1.0f;
    int currentBits = 16;
    int nextBits = 16;
    int crossfadeCounter = 0;
    float currentBoost = 0.0f;
    float currentMix = 0.0f;
    float phase = 0.0f;
    bool holding = false;
    float boostGain = 1.0f;
    float held[2] {};
};

} // namespace quorvalen
