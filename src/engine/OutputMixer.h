#pragma once

#include "engine/Published.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <atomic>

namespace quorvalen
{

/** Sums the engine's sources without a lock: the inputs are an immutable list
    published to the audio thread, so adding or removing an input never waits
    for a block and never blocks one. The mixer does not own its inputs.

    One reader at a time drives the mixer: the audio callback, or device start
    and stop (which the device manager never runs during a block, even when a
    JACK server closes the device from its own thread). Thread notes per method. */
class OutputMixer : public juce::AudioSource
{
public:
    static constexpr int maxInputs = 16;
    // A juce::AudioBuffer that refers to external channels allocates from 32 channels on.
    static constexpr int maxChannels = 31;

    OutputMixer();
    /** Releases removed inputs still waiting for a collect: nothing renders any more. */
    ~OutputMixer() override;

    // Thread: message.
    /** Prepares the source first when the mixer is prepared; false when every
        slot is taken (or it is already an input). */
    bool addInput (juce::AudioSource* source);
    /** Returns at once; no block that starts after it renders the source. The
        source is released (when the mixer was prepared) by the first collect
        that finds no block still rendering it, unless it is an input again by
        then: its owner keeps it alive until collect has run with no block in
        progress (at shutdown, after the callback is removed). */
    void removeInput (juce::AudioSource* source);
    void removeAllInputs();
    bool hasInput (const juce::AudioSource* source) const noexcept;
    /** Releases removed inputs no block can still render. Runs after every
        add and remove; the owner also calls it on a timer. Never waits. */
    void collect();
    /** Removed inputs not yet released. */
    size_t getRetiredCount() const noexcept { return inputs.getPendingCount(); }

    // Thread: device start and stop (no callback runs).
    void prepareToPlay (int samplesPerBlockExpected, double sampleRateHz) override;
    void releaseResources() override;

    // Thread: audio.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

private:
    struct InputList
    {
        std::array<juce::AudioSource*, maxInputs> sources {};
        int count = 0;
    };

    void renderPiece (const InputList& list, juce::AudioBuffer<float>& buffer, int startSample, int numSamples);

    Published<InputList> inputs;
    std::atomic<bool> prepared { false };
    std::atomic<int> preparedBlockSamples { 0 };
    std::atomic<double> preparedRateHz { 0.0 };

    juce::AudioBuffer<float> scratch;  // sized in prepare, used by the reader only
};

} // namespace quorvalen
