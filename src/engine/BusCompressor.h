#pragma once

#include "GlidingParameter.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace quorvalen
{
/** A stereo-linked peak compressor driven by one amount, 0..1, that sets
    threshold (0 to -24 dB), ratio (1 to 4) and make-up together; soft knee
    6 dB wide, 12 ms attack, 250 ms release. The make-up restores what a peak
    at -12 dBFS loses, capped per use: 3 dB as the master mix glue, 10 dB as a
    track's leveler. Transparent and skipped at amount 0 once no reduction is
    left.

    The amount target is a relaxed atomic written by the message thread; the
    audio thread (or an offline render's thread) glides toward it once per
    block. */
class BusCompressor
{
public:
    static constexpr float glueMaxMakeupDb = 3.0f;
    static constexpr float levelerMaxMakeupDb = 10.0f;

    explicit BusCompressor (float maxMakeupDb) noexcept;

    // Thread: message.
    /** Amount clamped to 0..1 (not finite: 0). */
    void setAmount (float amount, ParameterChange change) noexcept;
    float getTargetAmount() const noexcept { return amount.getTarget(); }

    // Thread: the owner's prepare or reset, while no block runs through it.
    /** Takes the target amount at once and clears the gain reduction. */
    void prepare (double sampleRateHz, int numChannels) noexcept;
    /** Clears the gain reduction; the amount stays. */
    void reset() noexcept;

    // Thread: audio. Channel 0, and channel 1 when both buffer and compressor are stereo.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

private:
    void updateParameters() noexcept;
    float staticReductionDb (float overDb) const noexcept;
    void findTargetReductions (const float* left, const float* right, float* reductionDb, int count) const noexcept;
    void smoothReductions (float* reductionDb, int count) noexcept;
    void applyGains (float* left, float* right, const float* reductionDb, int count) const noexcept;

    double sampleRateHz = 44100.0;
    int channels = 2;
    bool active = false;
    GlidingParameter<float> amount { 0.0f };
    ImmediateChangeRequest immediateChange;
    float thresholdDb = 0.0f;
    float ratio = 1.0f;
    float slope = 0.0f;
    const float maxMakeupDb;
    float makeupGain = 1.0f;
    float kneeFloor = 1.0f;
    float attackCoeff = 0.0f;
    float releaseCoeff = 0.0f;
    float gainReductionDb = 0.0f;
};

} // namespace quorvalen
