// The test plugins load in process through JUCE's own VST3 host and behave as
// the tests that use them expect. The crashing and hanging ones are only ever
// loaded by a scan worker.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
// Gives the bundle's full path as text, in the same form the format reports it, so a description's
// fileOrIdentifier can be compared with it directly.
juce::String fixtureBundle (const juce::String& name)
{
    return juce::File (QUORVALEN_TEST_PLUGIN_DIR).getChildFile (name + ".vst3").getFullPathName();
}

class PluginFixtures : public testing::Test
{
protected:
    // Reads the bundle's descriptions, makes an instance from the single one found and prepares
    // it, so a test can call processBlock straight away. The description is handed back through
    // the reference. On failure the result is null and the test is already marked as failed, but
    // it keeps running, so each caller must assert on the pointer before using it.
    std::unique_ptr<juce::AudioPluginInstance> load (const juce::String& name, juce::PluginDescription& description)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, fixtureBundle (name));
        if (found.size() != 1)
        {
            ADD_FAILURE() << found.size() << " descriptions in " << name;
            return nullptr;
        }
        // Copied, because the array owns the descriptions and deletes them when this method
        // returns.
        description = *found[0];
        juce::String error;
        auto instance = format.createInstanceFromDescription (description, sampleRateHz, blockSamples, error);
        // An EXPECT rather than an ASSERT: gtest's fatal assertions return without a value, which
        // does not compile in a function that returns one. The null check below therefore has to
        // stand on its own.
        EXPECT_NE (instance, nullptr) << error;
        if (instance != nullptr)
            instance->prepareToPlay (sampleRateHz, blockSamples);
        return instance;
    }

    static constexpr double sampleRateHz = 48000.0;
    static constexpr int blockSamples = 512;

    // Declared before the format so that JUCE's message manager is set up first and torn down
    // last. Instances are locals of the tests and are gone before either.
    juce::ScopedJuceInitialiser_GUI juceGui;
    juce::VST3PluginFormat format;
};

TEST_F (PluginFixtures, DescribeThemselvesAsTheirTestsExpect)
{
    // One row per plugin with what other tests rely on. A plugin whose latency or editor changes
    // must have its row changed with it.
    struct Case { const char* name; bool instrument; bool editor; int latencySamples; };
    const Case cases[] = {
        { "QuorvalenTestGain", false, true, 0 },
        { "QuorvalenTestLatency", false, false, 480 },
        { "QuorvalenTestNoEditor", false, false, 0 },
        { "QuorvalenTestInstrument", true, false, 0 },
        { "QuorvalenTestReadyEditor", false, true, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::PluginDescription description;
        auto plugin = load (c.name, description);
        ASSERT_NE (plugin, nullptr);
        EXPECT_EQ (description.name, c.name);
        EXPECT_EQ (description.pluginFormatName, "VST3");
        EXPECT_EQ (description.fileOrIdentifier, fixtureBundle (c.name));
        EXPECT_EQ (description.isInstrument, c.instrument);
        EXPECT_EQ (plugin->hasEditor(), c.editor);
        EXPECT_EQ (plugin->getLatencySamples(), c.latencySamples);
        EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);
        // An instrument is fed by MIDI alone, so it has no audio inputs; the effects are stereo in
        // and out.
        EXPECT_EQ (plugin->getTotalNumInputChannels(), c.instrument ? 0 : 2);
    }
}

// Feeds two impulses and records every non-zero output sample by its place in the whole output.
// With a latency of 480, the impulse at 10 comes out at 490, still in the first block, and the one
// at 100 at 580, which is sample 68 of the second block. The delay line must therefore carry over
// between calls.
TEST_F (PluginFixtures, LatencyPluginDelaysByExactlyWhatItReports)
{
    juce::PluginDescription description;
    auto plugin = load ("QuorvalenTestLatency", description);
    ASSERT_NE (plugin, nullptr);
    const auto latency = plugin->getLatencySamples();

    // An impulse on each channel, at different places, so a swap shows.
    juce::AudioBuffer<float> block (2, blockSamples);
    juce::MidiBuffer midi;
    std::vector<std::pair<int, int>> impulsesOut;  // channel, sample index in the whole output
    for (int blockIndex = 0; blockIndex < 3; ++blockIndex)
    {
        // processBlock works in place, so the previous block's output must be wiped or it would be
        // fed back in as input.
        block.clear();
        if (blockIndex == 0)
        {
            block.setSample (0, 10, 1.0f);
            block.setSample (1, 100, 0.5f);
        }
        plugin->processBlock (block, midi);
        // Entries are gathered block by block, then by channel, which gives the order of the
        // expected list. Comparing with exact zero makes any stray sample an extra entry and fails
        // the test.
        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < blockSamples; ++i)
                if (block.getSample (channel, i) != 0.0f)
                    impulsesOut.emplace_back (channel, blockIndex * blockSamples + i);
    }
    const std::vector<std::pair<int, int>> expected { { 0, 10 + latency }, { 1, 100 + latency } };
    EXPECT_EQ (impulsesOut, expected);
}

TEST_F (PluginFixtures, GainPluginAppliesItsGainAndRestoresItFromItsState)
{
    juce::PluginDescription description;
    auto plugin = load ("QuorvalenTestGain", description);
    ASSERT_NE (plugin, nullptr);
    auto* gain = plugin->getParameters()[0];
    ASSERT_NE (gain, nullptr);
    EXPECT_NEAR (gain->getValue(), 0.5f, 1e-6f);  // 1.0 linear in 0..2

    gain->setValueNotifyingHost (0.25f);  // 0.5 linear
    juce::MemoryBlock state;
    plugin->getStateInformation (state);

    // A fresh instance starts at the default gain of 1.0, so only the restored state can make it
    // halve the signal: 0.8 becomes 0.4 and -0.4 becomes -0.2.
    auto second = load ("QuorvalenTestGain", description);
    ASSERT_NE (second, nullptr);
    second->setStateInformation (state.getData(), (int) state.getSize());

    juce::AudioBuffer<float> block (2, blockSamples);
    block.clear();
    block.setSample (0, 0, 0.8f);
    block.setSample (1, 1, -0.4f);
    juce::MidiBuffer midi;
    second->processBlock (block, midi);
    EXPECT_NEAR (block.getSample (0, 0), 0.4f, 1e-5f);
    EXPECT_NEAR (block.getSample (1, 1), -0.2f, 1e-5f);
}

TEST_F (PluginFixtures, InstrumentSoundsOnlyWhileANoteIsHeld)
{
    juce::PluginDescription description;
    auto plugin = load ("QuorvalenTestInstrument", description);
    ASSERT_NE (plugin, nullptr);

    juce::AudioBuffer<float> block (2, blockSamples);
    juce::MidiBuffer midi;
    plugin->processBlock (block, midi);
    EXPECT_EQ (block.getMagnitude (0, blockSamples), 0.0f);

    // Placed at sample 0 with no note-off after it, so the note is held for the whole block and
    // the level can be measured over all 512 samples, on each channel separately.
    midi.addEvent (juce::MidiMessage::noteOn (1, 69, 0.8f), 0);
    plugin->processBlock (block, midi);
    EXPECT_GT (block.getRMSLevel (0, 0, blockSamples), 0.1f);
    EXPECT_GT (block.getRMSLevel (1, 0, blockSamples), 0.1f);
}

} // namespace
} // namespace quorvalen
