#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <atomic>

namespace quorvalen
{

/** Sums the engine's sources without a lock: each input sits in a fixed slot
    that the audio thread reads with one atomic load, so adding or removing an
    input never blocks a block in progress. The mixer does not own its inputs.

    Thread notes per method. */
class OutputMixer : public juce::AudioSource
{
public:
    static constexpr int maxInputs = 16;
    // A juce::AudioBuffer that refers to external channels allocates from 32 channels on.
    static constexpr int maxChannels = 31;
    static constexpr int removalWaitMs = 250;

    OutputMixer();
    ~OutputMixer() override;

    // Thread: message.
    /** Prepares the source first when the mixer is prepared; false when every
        slot is taken (or it is already an input). */
    bool addInput (juce::AudioSource* source);
    /** Returns once the audio thread can no longer be inside the source (or
        after removalWaitMs when the device is stuck inside a block). The source
        is released when the mixer was prepared. */
    void removeInput (juce::AudioSource* source);
    void removeAllInputs();
    bool hasInput (const juce::AudioSource* source) const noexcept;

    // Thread: device start and stop (no callback runs).
    void prepareToPlay (int samplesPerBlockExpected, double sampleRateHz) override;
    void releaseResources() override;

    // Thread: audio.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

private:
    void waitUntilNoBlockUsesRemovedInputs() const;
    void renderPiece (juce::AudioBuffer<float>& buffer, int startSample, int numSamples);

    std::array<std::atomic<juce::AudioSource*>, maxInputs> inputs {};
    std::atomic<bool> prepared { false };
    std::atomic<int> preparedBlockSamples { 0 };
    std::atomic<double> preparedRateHz { 0.0 };

    // Odd while the audio thread is inside a block; a remover waits for it to change.
    std::atomic<uint32_t> blockSequence { 0 };

    juce::AudioBuffer<float> scratch;  // sized in prepare, used by the audio thread only
};

} // namespace quorvalen
