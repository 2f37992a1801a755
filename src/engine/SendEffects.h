#pragma once

#include "GlidingParameter.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quorvalen
{

// Thread: any.
/** The delay time of a note value ("1/4", "1/8", "1/8T", "1/16"; any other
    text counts as "1/8") at a tempo clamped to 15..999 bpm (120 when the bpm
    is not finite or not above 0). */
double delayTimeMsForNoteValue (const juce::String& noteValue, double bpm);
/** Echoes until the feedback (capped at 0.95) has decayed by 60 dB, 1..4096;
    1 for a feedback that is not finite, negative or at most 1e-4. */
int delayRepeatCount (float feedback);
/** How long the delay rings after its last input, for extending an offline
    render: repeats x the delay time (clamped to 1..4000 ms, 1 when not finite). */
double delayTailSeconds (double timeMs, float feedback);

/** Thread: audio. Adds a stereo effect return to the output's first
    min (2, outputChannels) channels: left and right to channels 0 and 1, or
    their average folded into channel 0 of a mono output. A channel flagged
    clear is copied into instead of added to. Never touches a channel the
    buffer does not have. */
void addStereoReturn (const float* left, const float* right, juce::AudioBuffer<float>& output, int outputChannels,
                      int startSample, int numSamples) noexcept;

/** The project's two shared send effects: a reverb and a tempo-synced stereo
    delay, each fed by the tracks' send levels and added to the mix.

    Parameters are written on the message thread as targets (relaxed atomics)
    and glide on the audio thread once per block with a 20 ms time constant;
    an immediate change makes the next block take them at once.
    An effect without input goes idle after its tail and costs only the input
    check; the first block with input after that starts from an empty tail. */
class SendEffectsProcessor
{
public:
    static constexpr double maxDelayMs = 4000.0;
    static constexpr float maxFeedback = 0.95f;

    SendEffectsProcessor();

    // Thread: message (an offline render: its worker).
    /** size, decay, tone, mix 0..1. Immediate: the next block takes the values
        at once and the reverb starts from an empty tail. */
    void setReverbParameters (float size, float decay, float tone, float mix, ParameterChange change);
    /** timeMs 1..4000, feedback 0..0.95, tone and mix 0..1. Immediate: the
        next block takes feedback, tone and mix at once. applyTimeNow: the next
        block uses the new time; otherwise a running delay keeps its length
        until the next reset (changing it mid-play would smear the echoes). */
    void setDelayParameters (double timeMs, float feedback, float tone, float mix, ParameterChange change,
                             bool applyTimeNow);

    /** Thread: any. The next block clears both tails (stop, seek, fade end). */
    void requestReset() noexcept { clearRequested.store (true, std::memory_order_relaxed); }

    /** Thread: message, while no block renders (the graph's prepare).
        Allocates every buffer; blocks longer than maximumBlockSamples are
        passed without send effects. */
    void prepare (double sampleRateHz, int maximumBlockSamples);

    /** Thread: audio, or message while no block renders. Clears both tails
        without touching the delay line's memory, and both effects go idle. */
    void reset() noexcept;

    /** Thread: audio. Reads both sends at [0, numSamples) and adds the returns
        into output at [startSample, startSample + numSamples). Only the
        output's first two channels are written; with a mono output the sends'
        first channels are its signal and the returns fold into channel 0. */
    void process (const juce::AudioBuffer<float>& reverbSend, const juce::AudioBuffer<float>& delaySend,
                  juce::AudioBuffer<float>& output, int startSample, int numSamples) noexcept;

    // Thread: any.
    bool isReverbIdle() const noexcept { return reverbIdle.load (std::memory_order_relaxed); }
    bool isDelayIdle() const noexcept { return delayIdle.load (std::memory_order_relaxed); }
    /** The delay in samples the running line uses. */
    int getDelayLengthSamples() const noexcept { return delayLength.load (std::memory_order_relaxed); }

private:
    struct SendInput
    {
        const float* left = nullptr;   // null: silence
        const float* right = nullptr;
        bool hasSignal = false;
    };

    static SendInput readSend (const juce::AudioBuffer<float>& send, int outputChannels, int numSamples) noexcept;
    int delayLengthFor (double timeMs) const noexcept;
    float toneCoefficientFor (double toneHz) const noexcept;
    /** Current values jump to the targets and the reverb and tone filters follow. */
    void takeReverbTargets() noexcept;
    void takeDelayTargets() noexcept;
    void applyReverbParameters() noexcept;

    void processReverb (const SendInput& input, juce::AudioBuffer<float>& output, int outputChannels, int startSample,
                        int numSamples, float glide) noexcept;
    void processDelay (const SendInput& input, juce::AudioBuffer<float>& output, int outputChannels, int startSample,
                       int numSamples, float glide) noexcept;

    double sampleRateHz = 44100.0;
    int maximumBlockSamples = 0;
    bool prepared = false;  // written only while no block renders

    // Targets written by the message thread; the current values glide once per block.
    GlidingParameter<float> reverbRoomSize { 0.0f };
    GlidingParameter<float> reverbDamping { 1.0f };
    GlidingParameter<double> reverbToneHz { 18000.0 };
    GlidingParameter<float> reverbMix { 0.0f };
    GlidingParameter<float> delayFeedback { 0.0f };
    GlidingParameter<double> delayToneHz { 18000.0 };
    GlidingParameter<float> delayMix { 0.0f };
    // Not glided: a running delay keeps its length until a reset or a request.
    std::atomic<double> delayTimeMsTarget { 1.0 };
    std::atomic<int> delayRepeats { 1 };

    // Requests: raised by the message thread, taken by the audio thread. An
    // immediate reverb change also empties the reverb's tail.
    ImmediateChangeRequest reverbImmediateChange;
    ImmediateChangeRequest delayImmediateChange;
    std::atomic<bool> delayTimeRequested { false };
    std::atomic<bool> clearRequested { false };

    // Published by the audio thread for readers elsewhere.
    std::atomic<int> delayLength { 1 };
    std::atomic<bool> reverbIdle { false };
    std::atomic<bool> delayIdle { false };

    // Everything below belongs to the audio thread once prepared.
    juce::Reverb reverb;
    std::vector<float> wetLeft, wetRight;

    float reverbToneCoefficient = 1.0f;
    float reverbFilterLeft = 0.0f, reverbFilterRight = 0.0f;
    float appliedRoomSize = -1.0f, appliedDamping = -1.0f;
    bool reverbParametersApplied = false;
    int reverbSilentBlocks = 0;
    int64_t reverbSamplesSinceInput = 0;

    std::vector<float> delayLineLeft, delayLineRight;
    // A cell holds audio only when its stamp equals the current generation, so
    // clearing four seconds of line is one increment.
    std::vector<int64_t> delayStamps;
    int delayWritePosition = 0;
    int delayLineLength = 2;
    int64_t delayGeneration = 1;
    float delayToneCoefficient = 1.0f;
    float delayFilterLeft = 0.0f, delayFilterRight = 0.0f;
    int64_t delaySamplesSinceInput = 0;
};

} // namespace quorvalen
