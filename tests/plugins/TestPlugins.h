/*
 * An in-process effect for plugin chains: options fix its buses, reported latency and starting
 * gain, and the host then drives it like an installed plugin. Preparing it sizes and clears a ring
 * buffer, which each processed block passes through before the gain is applied. State calls read
 * and replace that same gain, so a restored state is audible from the next block. Counters, peaks
 * and a call log stay public, letting a test compare what the host did with what it expected.
 */
#pragma once

// Effect plugins living in the test process, for driving plugin chains
// without any plugin installed.
#include <juce_audio_processors/juce_audio_processors.h>
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace quorvalen::test
{

/** A plugin that applies a gain (and, with a latency, really delays its audio
    by it) and records what the host did to it. Its state is its gain as text. */
class TestPlugin : public juce::AudioPluginInstance
{
public:
    struct Options
    {
        float gain = 1.0f;
        int latencySamples = 0;
        bool acceptsMidiInput = false;
        bool sideChain = false;  // a second, stereo input bus
        bool monoOnly = false;  // refuses every layout but mono in, mono out
        juce::String identifier = "test-plugin";
    };

    // The base class is built before the `options` member exists, so the buses come from the
    // parameter.
    explicit TestPlugin (Options optionsToUse) : juce::AudioPluginInstance (busesFor (optionsToUse)), options (optionsToUse)
    {
        gain = options.gain;
        setLatencySamples (options.latencySamples);
    }

    static std::unique_ptr<TestPlugin> make (Options options) { return std::make_unique<TestPlugin> (options); }
    static std::unique_ptr<TestPlugin> withGain (float gainToApply)
    {
        Options options;
        options.gain = gainToApply;
        return make (options);
    }

    // Thread: message.
    void prepareToPlay (double rateHz, int blockSamples) override
    {
        ++prepareCount;
        preparedRateHz = rateHz;
        preparedBlockSamples = blockSamples;
        // At least one channel and one sample are allocated, even with no inputs or zero latency.
        history.setSize (std::max (1, getTotalNumInputChannels()), std::max (1, options.latencySamples));
        // Resizing alone does not guarantee silence; clearing makes the first `latencySamples`
        // outputs after each prepare zero.
        history.clear();
        writePosition = 0;
        calls.push_back ("prepare");
    }
    void releaseResources() override
    {
        ++releaseCount;
        calls.push_back ("release");
    }

    // Thread: audio.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        ++processCount;
        channelsSeen = buffer.getNumChannels();
        // Measured before delay and gain, so this is the raw input peak; it accumulates over
        // blocks and survives a new prepare.
        if (buffer.getNumChannels() > 1)
            peakOfSecondChannel = std::max (peakOfSecondChannel, buffer.getMagnitude (1, 0, buffer.getNumSamples()));
        delay (buffer);
        buffer.applyGain (gain.load());
    }

    // Thread: message.
    void getStateInformation (juce::MemoryBlock& destination) override
    {
        calls.push_back ("getState");
        // Both temporary strings last until the call returns. The bytes carry no terminator, and
        // three decimals are kept: 0.12345 is stored as "0.123".
        destination.replaceAll (stateText().toRawUTF8(), stateText().getNumBytesAsUTF8());
    }
    void setStateInformation (const void* data, int size) override
    {
        // Text that is empty or not numeric gives a gain of 0, not the previous value.
        gain = juce::String::fromUTF8 (static_cast<const char*> (data), size).getFloatValue();
        ++setStateCount;
    }
    juce::String stateText() const { return juce::String (gain.load(), 3); }

    bool isBusesLayoutSupported (const BusesLayout& layout) const override
    {
        if (! options.monoOnly)
            return true;
        // Only the main buses are compared; a side chain does not affect the answer.
        return layout.getMainInputChannelSet() == juce::AudioChannelSet::mono()
               && layout.getMainOutputChannelSet() == juce::AudioChannelSet::mono();
    }

    const juce::String getName() const override { return "Test plugin"; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return options.acceptsMidiInput; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void fillInPluginDescription (juce::PluginDescription& description) const override
    {
        description.name = getName();
        description.fileOrIdentifier = options.identifier;
        description.pluginFormatName = "Test";
    }

    const Options options;
    // Atomic because a state restore can write it while the audio thread reads it; `options.gain`
    // keeps the starting value.
    std::atomic<float> gain { 1.0f };
    int prepareCount = 0, releaseCount = 0, setStateCount = 0;
    std::atomic<int> processCount { 0 };
    int channelsSeen = 0;
    float peakOfSecondChannel = 0.0f;
    double preparedRateHz = 0.0;
    int preparedBlockSamples = 0;
    std::vector<juce::String> calls;  // prepare, release and state reads in order

private:
    static BusesProperties busesFor (const Options& options)
    {
        const auto main = options.monoOnly ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        auto buses = BusesProperties().withInput ("Input", main, true).withOutput ("Output", main, true);
        // Added after the main input, so the main bus stays at index 0.
        if (options.sideChain)
            buses = buses.withInput ("Side chain", juce::AudioChannelSet::stereo(), true);
        return buses;
    }

    void delay (juce::AudioBuffer<float>& buffer)
    {
        const int length = history.getNumSamples();
        // With zero latency the ring still holds one sample, so continuing would delay the audio
        // by one.
        if (options.latencySamples <= 0)
            return;
        int w = writePosition;
        for (int c = 0; c < std::min (buffer.getNumChannels(), history.getNumChannels()); ++c)
        {
            auto* samples = buffer.getWritePointer (c);
            auto* ring = history.getWritePointer (c);
            // Each channel starts at the same ring position; the advanced one is stored only after
            // the last channel. With latency 3 and a block of 4, the slots are 0, 1, 2, 0: the
            // output is three older samples, then the block's first, and the next block starts at
            // 1.
            w = writePosition;
            for (int i = 0; i < buffer.getNumSamples(); ++i, w = (w + 1) % length)
            {
                const float in = samples[i];
                samples[i] = ring[w];  // written `length` samples ago
                ring[w] = in;
            }
        }
        writePosition = w;
    }

    juce::AudioBuffer<float> history;
    int writePosition = 0;
};

} // namespace quorvalen::test
