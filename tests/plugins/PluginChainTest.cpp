// A track's plugin chain: slots, bypass crossfades, buffers and latency, with
// plugins that live in the test process.
#include "engine/AudioThreadAllocations.h"
#include "engine/BusGraph.h"
#include "engine/BusGraphTestSources.h"
#include "plugins/PluginChain.h"
#include "plugins/PluginHost.h"
#include "plugins/TestPlugins.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
using test::TestPlugin;

// Exercises a plugin chain directly, then inside the bus graph, using in-process plugins whose
// gain, latency and layout each test chooses and whose recorded calls it reads back. Adding,
// moving and removing slots changes the edited list; audio follows a new list only after publish,
// whereas a bypass change reaches the next block without one. Processing works in place, so most
// checks compare output samples with values worked out by hand. Replaced lists and removed slots
// stay alive until freeRetired. The graph tests at the end look at how latency reported by chains
// delays whole tracks.
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 64;

/** A slot around the plugin; the plugin stays reachable through the returned pointer. */
std::unique_ptr<PluginChain::Slot> slotFor (std::unique_ptr<TestPlugin> plugin, const juce::String& slotId,
                                            bool bypassed = false)
{
    // The identifier is read here, before the plugin is moved into the slot below. A null plugin
    // is allowed and makes an unresolved slot, recorded under the identifier "missing".
    PluginSlotRecord record { slotId, plugin != nullptr ? plugin->options.identifier : "missing", "Test", slotId, "Tests",
                              bypassed };
    return std::make_unique<PluginChain::Slot> (record, std::move (plugin));
}

/** A prepared chain, edited and published as the graph does it. */
class ChainRig : public testing::Test
{
protected:
    void SetUp() override { chain.prepare (rateHz, blockSamples); }

    // The reference is taken before ownership passes to the slot, so it stays valid only while the
    // chain keeps that slot. SetUp has already prepared the chain, so the plugin is prepared as it
    // is added, and the publish lets the next block run it.
    TestPlugin& add (std::unique_ptr<TestPlugin> plugin, const juce::String& slotId, bool bypassed = false)
    {
        auto& raw = *plugin;
        chain.addSlot (slotFor (std::move (plugin), slotId, bypassed));
        chain.publish();
        return raw;
    }

    /** One block of a constant per channel: 1 left, -0.5 right. */
    juce::AudioBuffer<float> constantBlock (int channels = 2, int numSamples = blockSamples)
    {
        juce::AudioBuffer<float> buffer (channels, numSamples);
        for (int c = 0; c < channels; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), c == 0 ? 1.0f : -0.5f, numSamples);
        return buffer;
    }

    // Each call starts from fresh input, so differences between successive calls come from the
    // chain's own state, such as a bypass ramp, and not from audio already processed.
    juce::AudioBuffer<float> processed (int channels = 2)
    {
        auto buffer = constantBlock (channels);
        chain.process (buffer, 0, blockSamples);
        return buffer;
    }

    // The descriptors follow the edited list, so the order is visible here without a publish.
    std::vector<juce::String> orderOfSlots() const
    {
        std::vector<juce::String> ids;
        for (const auto& record : chain.getSlotDescriptors())
            ids.push_back (record.slotId);
        return ids;
    }

    PluginChain chain;
};

TEST_F (ChainRig, WithoutAPublishedListLeavesTheAudioAlone)
{
    chain.addSlot (slotFor (TestPlugin::withGain (0.5f), "a"));  // not published
    const auto buffer = processed();
    EXPECT_EQ (buffer.getSample (0, 10), 1.0f);
    EXPECT_EQ (buffer.getSample (1, 10), -0.5f);
}

// With 64 samples, the gain at sample k of the fade out is 1 - (k + 1) / 64. The left channel
// therefore starts at 1 - 0.5 * 63/64 = 0.5078125, passes 0.75 at sample 31 and ends at exactly 1.
// The right channel starts at -0.5 + 0.25 * 63/64, about -0.2539.
TEST_F (ChainRig, ABypassCrossfadesLinearlyOverOneBlockThenStopsCallingThePlugin)
{
    auto& plugin = add (TestPlugin::withGain (0.5f), "a");
    EXPECT_EQ (processed().getSample (0, 0), 0.5f) << "processing: wet only";

    // Wet 0.5, dry 1: out = dry + (wet - dry) * g, g falling from 1 - 1/n to 0.
    chain.setSlotBypassed ("a", true);
    const auto fadingOut = processed();
    constexpr float n = (float) blockSamples;
    EXPECT_FLOAT_EQ (fadingOut.getSample (0, 0), 1.0f - 0.5f * (1.0f - 1.0f / n));
    EXPECT_FLOAT_EQ (fadingOut.getSample (0, 31), 1.0f - 0.5f * (1.0f - 32.0f / n));
    EXPECT_EQ (fadingOut.getSample (0, blockSamples - 1), 1.0f) << "the last sample is dry";
    EXPECT_FLOAT_EQ (fadingOut.getSample (1, 0), -0.5f + 0.25f * (1.0f - 1.0f / n)) << "each channel with its own dry";

    // Counted after the fade, because the plugin still has to run during that block to supply the
    // wet side. Only the block after it may skip the call.
    const int callsBefore = plugin.processCount;
    const auto settled = processed();
    EXPECT_EQ (plugin.processCount, callsBefore) << "a settled bypass does not call the plugin";
    EXPECT_EQ (settled.getSample (0, 5), 1.0f);

    chain.setSlotBypassed ("a", false);
    const auto fadingIn = processed();
    EXPECT_EQ (plugin.processCount, callsBefore + 1);
    // Fading in, the wet share of the first sample is already 1/64, giving 1 - 0.5/64 = 0.9921875;
    // the ramp reaches the full wet value within the same block.
    EXPECT_FLOAT_EQ (fadingIn.getSample (0, 0), 1.0f - 0.5f / n);
    EXPECT_EQ (fadingIn.getSample (0, blockSamples - 1), 0.5f) << "the last sample is wet";
    EXPECT_EQ (processed().getSample (0, 0), 0.5f);
}

TEST_F (ChainRig, AfterResetBypassRampsAFlagChangedMeanwhileStartsSettled)
{
    auto& plugin = add (TestPlugin::withGain (0.5f), "a");
    chain.setSlotBypassed ("a", true);
    // Puts the ramp at the flag's current target. Without this call the next block would
    // crossfade, and so call the plugin once, as in the test above.
    chain.resetBypassRamps();
    const auto bypassed = processed();
    EXPECT_EQ (plugin.processCount, 0);
    EXPECT_EQ (bypassed.getSample (0, 0), 1.0f);

    chain.setSlotBypassed ("a", false);
    chain.resetBypassRamps();
    EXPECT_EQ (processed().getSample (0, 0), 0.5f) << "no fade in either";
}

TEST_F (ChainRig, ALatentPluginBypassedOrFadingKeepsItsDelaySoTheTrackKeepsItsTiming)
{
    // Latency unaligned with the block; a unity plugin, so the wet side is the
    // input delayed and every output sample must be the input that much earlier.
    constexpr int latency = 100;
    TestPlugin::Options options;
    options.latencySamples = latency;
    add (TestPlugin::make (options), "a");

    std::vector<float> input, output;
    for (int block = 0; block < 10; ++block)
    {
        // One condition serves both edits: the slot is bypassed at block 3 (sample 192) and comes
        // back at block 6 (sample 384).
        if (block == 3 || block == 6)
            chain.setSlotBypassed ("a", block == 3);
        juce::AudioBuffer<float> buffer (2, blockSamples);
        for (int k = 0; k < blockSamples; ++k)
        {
            // The input counts 1, 2, 3 and so on, so each sample has its own value and a delay
            // wrong by even one sample shows. All 640 values are exact in a float, which allows
            // the exact comparisons below.
            const auto value = (float) (input.size() + 1);
            input.push_back (value);
            buffer.setSample (0, k, value);
            buffer.setSample (1, k, -value);
        }
        chain.process (buffer, 0, blockSamples);
        for (int k = 0; k < blockSamples; ++k)
        {
            output.push_back (buffer.getSample (0, k));
            // The right channel is the negated left, so a delay that mixed up the channels or
            // treated them differently would fail here.
            ASSERT_EQ (buffer.getSample (1, k), -buffer.getSample (0, k));
        }
    }
    // A settled bypass does not feed the plugin: back in, its first `latency`
    // samples are what it held before, faded in under the dry side.
    const auto resumedAt = (size_t) (6 * blockSamples);
    for (size_t i = 0; i < output.size(); ++i)
        if (i < resumedAt || i >= resumedAt + latency)
            ASSERT_EQ (output[i], i < (size_t) latency ? 0.0f : input[i - (size_t) latency]) << "sample " << i;
}

// The plugin keeps its two-channel layout although the buffer has one. The missing input channel
// must reach it as silence, not as leftover audio, and its second output has nowhere to go.
TEST_F (ChainRig, AMonoTrackFeedsAStereoPluginSilenceOnItsSecondChannelAndGetsOnlyTheFirstBack)
{
    auto& plugin = add (TestPlugin::withGain (0.5f), "a");
    const auto mono = processed (1);
    EXPECT_EQ (plugin.channelsSeen, 2);
    EXPECT_EQ (plugin.peakOfSecondChannel, 0.0f);
    EXPECT_EQ (mono.getSample (0, 7), 0.5f);
}

TEST_F (ChainRig, ABlockLongerThanPreparedPassesThroughWithoutMovingTheRamp)
{
    auto& plugin = add (TestPlugin::withGain (0.5f), "a");
    chain.setSlotBypassed ("a", true);
    auto longBlock = constantBlock (2, blockSamples * 2);
    // 128 samples exceed the prepared 64, so the block comes back unprocessed and the plugin is
    // not called. The pending fade must not be used up by it: the next normal block still starts
    // at 0.5078125, the first step of the ramp.
    chain.process (longBlock, 0, blockSamples * 2);
    EXPECT_EQ (plugin.processCount, 0);
    EXPECT_EQ (longBlock.getSample (0, 100), 1.0f);
    EXPECT_FLOAT_EQ (processed().getSample (0, 0), 1.0f - 0.5f * (1.0f - 1.0f / blockSamples)) << "the fade still to come";
}

TEST_F (ChainRig, RunsItsSlotsInOrderOnARegionOfTheBuffer)
{
    add (TestPlugin::withGain (0.5f), "a");
    add (TestPlugin::withGain (-3.0f), "b");
    auto buffer = constantBlock (2, blockSamples + 10);
    // The region covers samples 10 to 73. With both gains applied, the left gives 1 * 0.5 * -3 =
    // -1.5 and the right -0.5 * 0.5 * -3 = 0.75; sample 9 lies just outside and keeps its input.
    chain.process (buffer, 10, blockSamples);
    EXPECT_EQ (buffer.getSample (0, 9), 1.0f) << "before the region";
    EXPECT_EQ (buffer.getSample (0, 10), -1.5f);
    EXPECT_EQ (buffer.getSample (1, blockSamples + 9), 0.75f);
}

TEST_F (ChainRig, ProcessingAllocatesNothing)
{
    if (! test::AudioThreadAllocations::isAvailable())
        GTEST_SKIP() << "no allocator hooks in this build";
    add (TestPlugin::withGain (0.5f), "a");
    add (TestPlugin::withGain (2.0f), "b");
    auto buffer = constantBlock();
    // Bypassed before the watch begins, so the first of the four watched blocks crossfades "b" and
    // the other three run with it settled. Both paths are covered, along with the ramp reset.
    chain.setSlotBypassed ("b", true);

    // The test's own thread stands in for the audio thread. Slots and buffer are made before this
    // point because creating them allocates, and the watch ends before the result is checked.
    test::AudioThreadAllocations::watch (juce::Thread::getCurrentThreadId());
    for (int i = 0; i < 4; ++i)
        chain.process (buffer, 0, blockSamples);
    chain.resetBypassRamps();
    test::AudioThreadAllocations::stopWatching();
    EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0);
}

struct MoveCase
{
    const char* name;
    // The position asked for, which may lie outside the chain's valid range of 0 to 2.
    int index;
    std::vector<juce::String> expected;
};

class PluginChainMove : public testing::TestWithParam<MoveCase>
{
};

// Slot "b" starts at index 1 and the index names its final position after the move. So -4 is taken
// as 0 and gives b, a, c, while 3 and 1000 are taken as 2 and give a, c, b. Moving a slot to where
// it already is still returns true.
TEST_P (PluginChainMove, ClampsTheIndexToTheChain)
{
    PluginChain chain;
    for (const auto* id : { "a", "b", "c" })
        chain.addSlot (slotFor (TestPlugin::withGain (1.0f), id));
    ASSERT_TRUE (chain.moveSlot ("b", GetParam().index));
    std::vector<juce::String> order;
    for (const auto& record : chain.getSlotDescriptors())
        order.push_back (record.slotId);
    EXPECT_EQ (order, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P (Indices, PluginChainMove,
                          testing::Values (MoveCase { "BelowZero", -4, { "b", "a", "c" } },
                                           MoveCase { "First", 0, { "b", "a", "c" } },
                                           MoveCase { "Same", 1, { "a", "b", "c" } },
                                           MoveCase { "Last", 2, { "a", "c", "b" } },
                                           MoveCase { "BeyondTheCount", 3, { "a", "c", "b" } },
                                           MoveCase { "FarBeyond", 1000, { "a", "c", "b" } }),
                          test::rowName);

TEST_F (ChainRig, LookupsOfAnAbsentSlotChangeNothing)
{
    add (TestPlugin::withGain (1.0f), "only");
    EXPECT_TRUE (chain.moveSlot ("only", 5)) << "moving the only slot";
    EXPECT_FALSE (chain.moveSlot ("other", 0));
    EXPECT_FALSE (chain.removeSlot ("other"));
    EXPECT_FALSE (chain.setSlotBypassed ("other", true));
    EXPECT_EQ (chain.takeSlot ("other"), nullptr);
    EXPECT_EQ (chain.findSlot ("other"), nullptr);
    EXPECT_EQ (orderOfSlots(), std::vector<juce::String> { "only" });
    // The single publish in add replaced no earlier list, so anything counted here would have come
    // from the failed lookups.
    EXPECT_EQ (chain.getRetiredCount(), 0u);
}

TEST (PluginChainPrepare, PreparesOncePerRateAndBlockAndABlockOfZeroAsOne)
{
    PluginChain chain;
    auto plugin = TestPlugin::withGain (1.0f);
    auto& raw = *plugin;
    chain.addSlot (slotFor (std::move (plugin), "a"));
    EXPECT_EQ (raw.prepareCount, 0) << "an unprepared chain adds unprepared slots";

    // A block size of zero is raised to one before it reaches the plugin. The repeated call below
    // must recognise the pair as unchanged and leave the plugin alone.
    chain.prepare (rateHz, 0);
    EXPECT_EQ (raw.preparedBlockSamples, 1);
    chain.prepare (rateHz, 0);
    EXPECT_EQ (raw.prepareCount, 1);
    EXPECT_EQ (raw.releaseCount, 0) << "the same pair again is not a release";

    chain.prepare (44100.0, 256);
    EXPECT_EQ (raw.calls, (std::vector<juce::String> { "prepare", "release", "prepare" }))
        << "another pair releases without reading the state";
    EXPECT_EQ (raw.preparedRateHz, 44100.0);
}

TEST (PluginChainPrepare, ReleaseReadsTheStateFirstAndAnUnloadedSlotKeepsIt)
{
    PluginChain chain;
    chain.prepare (rateHz, blockSamples);
    auto plugin = TestPlugin::withGain (0.25f);
    auto& raw = *plugin;
    chain.addSlot (slotFor (std::move (plugin), "a"));
    chain.releaseResources();
    // The state has to be read while the plugin is still prepared, hence getState before release.
    // A change of rate or block size, tested above, skips that read because the plugin is prepared
    // again at once.
    EXPECT_EQ (raw.calls, (std::vector<juce::String> { "prepare", "getState", "release" }));
    EXPECT_FALSE (chain.findSlot ("a")->isPrepared());
    chain.releaseResources();
    EXPECT_EQ (raw.releaseCount, 1) << "an unprepared slot is not released again";
}

// Each slot asks its plugin for plain stereo when added. The first accepts and loses its side
// chain, so it reports 2 inputs; the second accepts only mono and must still run, not be dropped.
// The left sample passes both: 1 at unity gain, then 0.5.
TEST (PluginChainPrepare, AStereoLayoutIsAskedForAndAPluginThatRefusesKeepsItsOwn)
{
    PluginChain chain;
    chain.prepare (rateHz, blockSamples);

    TestPlugin::Options sideChained;
    sideChained.sideChain = true;
    sideChained.acceptsMidiInput = true;
    chain.addSlot (slotFor (TestPlugin::make (sideChained), "side"));
    const auto side = chain.findSlot ("side")->getInfo();
    EXPECT_TRUE (side.loaded);
    EXPECT_TRUE (side.acceptsMidi);
    EXPECT_EQ (side.numInputChannels, 2) << "the side chain is switched off";
    EXPECT_EQ (side.numOutputChannels, 2);

    TestPlugin::Options mono;
    mono.monoOnly = true;
    mono.gain = 0.5f;
    auto monoPlugin = TestPlugin::make (mono);
    auto& monoRaw = *monoPlugin;
    chain.addSlot (slotFor (std::move (monoPlugin), "mono"));
    EXPECT_EQ (chain.findSlot ("mono")->getInfo().numInputChannels, 1);
    chain.publish();

    juce::AudioBuffer<float> buffer (2, blockSamples);
    buffer.clear();
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 1.0f, blockSamples);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (1), 1.0f, blockSamples);
    chain.process (buffer, 0, blockSamples);
    EXPECT_EQ (monoRaw.processCount, 1) << "it runs with its own layout";
    EXPECT_EQ (buffer.getSample (0, 3), 0.5f);
}

// Expected: 100 + 50 + 0 + 0 = 150. The bypassed slot counts because it goes on delaying its
// audio, so toggling a bypass does not change the track's timing. The -20 counts as zero and does
// not shorten the others, and a slot without a plugin adds nothing.
TEST (PluginChainLatency, SumsLoadedSlotsBypassedOrNotAndIgnoresNegativeAndUnresolved)
{
    PluginChain chain;
    const auto latent = [] (int samples)
    {
        TestPlugin::Options options;
        options.latencySamples = samples;
        return TestPlugin::make (options);
    };
    EXPECT_EQ (chain.getTotalLatencySamples(), 0);
    chain.addSlot (slotFor (latent (100), "a", true));
    chain.addSlot (slotFor (latent (50), "b"));
    auto negative = latent (0);
    negative->setLatencySamples (-20);
    chain.addSlot (slotFor (std::move (negative), "c"));
    chain.addSlot (slotFor (nullptr, "unresolved"));
    EXPECT_EQ (chain.getTotalLatencySamples(), 150);
}

TEST (PluginChainUnresolved, KeepsItsStateAndRecordAndPassesTheAudio)
{
    PluginChain chain;
    chain.prepare (rateHz, blockSamples);
    chain.addSlot (slotFor (nullptr, "gone"));
    chain.publish();
    auto& slot = *chain.findSlot ("gone");

    // The length is passed explicitly because one of the bytes is zero, where a C string would
    // end. An unresolved slot must return the state byte for byte, since it has no plugin to
    // interpret it.
    const juce::MemoryBlock saved ("\x01\x02\x00\xff", 4);
    slot.setState (saved);
    EXPECT_EQ (slot.getState(), saved);
    const auto info = slot.getInfo();
    EXPECT_FALSE (info.loaded || info.acceptsMidi);
    EXPECT_EQ (info.numInputChannels + info.numOutputChannels, 0);

    juce::AudioBuffer<float> buffer (2, blockSamples);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (0), 0.3f, blockSamples);
    juce::FloatVectorOperations::fill (buffer.getWritePointer (1), 0.3f, blockSamples);
    chain.process (buffer, 0, blockSamples);
    EXPECT_EQ (buffer.getSample (1, 9), 0.3f);
}

TEST (PluginChainRetire, FreesRemovedSlotsAndReplacedListsOnlyAtFreeRetired)
{
    PluginChain chain;
    chain.prepare (rateHz, blockSamples);
    bool destroyed = false;
    struct WatchedPlugin : TestPlugin
    {
        // The flag is held by reference and written by the destructor, so it must still exist when
        // the plugin dies, which in this test is at freeRetired.
        WatchedPlugin (bool& flag) : TestPlugin (Options {}), destroyedFlag (flag) {}
        ~WatchedPlugin() override { destroyedFlag = true; }
        bool& destroyedFlag;
    };
    PluginSlotRecord record;
    record.slotId = "w";
    chain.addSlot (std::make_unique<PluginChain::Slot> (record, std::make_unique<WatchedPlugin> (destroyed)));
    chain.publish();
    ASSERT_TRUE (chain.removeSlot ("w"));
    chain.publish();
    chain.publish();
    EXPECT_FALSE (destroyed) << "a block may still be walking an older list";
    // The first publish had no list to replace. Removing the slot retires one item, and each of
    // the two later publishes retires the list before it, which makes three.
    EXPECT_EQ (chain.getRetiredCount(), 3u) << "the slot and both replaced lists";
    chain.freeRetired();
    EXPECT_TRUE (destroyed);
    EXPECT_EQ (chain.getRetiredCount(), 0u);
}

//==============================================================================
// Through the bus graph.

/** Impulses at the same places on every track, each track panned hard to
    its side, rendered block by block through the graph. */
struct ImpulseRender
{
    // The chains are installed before a test touches any track, because addLatentSlot casts what
    // the graph hands it to PluginChain without checking.
    ImpulseRender()
    {
        graph.setPositionSource (&position);
        installPluginChains (graph);
        graph.prepareToPlay (blockSamples, rateHz);
    }
    ~ImpulseRender() { graph.clear(); }

    void addLatentSlot (const juce::String& trackId, const juce::String& slotId, int latencySamples)
    {
        TestPlugin::Options options;
        options.latencySamples = latencySamples;
        graph.withPluginChain (trackId, [&] (InsertChain& chain)
                               { static_cast<PluginChain&> (chain).addSlot (slotFor (TestPlugin::make (options), slotId)); });
    }

    // The track id doubles as the clip id. The graph receives a bare pointer while `sources` keeps
    // ownership; holding the sources by unique_ptr keeps their addresses fixed when the vector
    // grows.
    void addTrack (const juce::String& trackId, float pan)
    {
        TrackEffectSettings effects;
        effects.pan = pan;
        graph.setTrackEffects (trackId, effects, ParameterChange::immediate);
        sources.push_back (std::make_unique<test::TestSource> (test::TestSource::impulses (impulses, 1.0f)));
        graph.addClipSource (trackId, trackId, sources.back().get());
    }

    // Renders 4096 samples as 64 whole blocks, long enough for the last impulse at its largest
    // tested delay, 2000 + 666 = 2666. The graph reads `position` through the pointer set in the
    // constructor, so it must advance after each block. It is not rewound, so a second call would
    // carry on from there.
    juce::AudioBuffer<float> render()
    {
        juce::AudioBuffer<float> rendered (2, 4096);
        juce::AudioBuffer<float> device (2, blockSamples);
        for (int done = 0; done < rendered.getNumSamples(); done += blockSamples)
        {
            device.clear();
            graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&device, 0, blockSamples));
            for (int c = 0; c < 2; ++c)
                rendered.copyFrom (c, done, device, c, 0, blockSamples);
            position += blockSamples;
        }
        return rendered;
    }

    /** Both sides sound at the same samples, each impulse `delaySamples` late. */
    void expectBothSidesDelayedBy (const juce::AudioBuffer<float>& rendered, int delaySamples) const
    {
        // Compares where the two sides are silent over the whole render, so a stray or misplaced
        // impulse on one side fails even if the expected places are right.
        for (int i = 0; i < rendered.getNumSamples(); ++i)
            ASSERT_EQ (rendered.getSample (0, i) != 0.0f, rendered.getSample (1, i) != 0.0f) << "sample " << i;
        for (const auto at : impulses)
        {
            EXPECT_GT (std::abs (rendered.getSample (0, (int) at + delaySamples)), 0.5f) << "impulse at " << at;
            EXPECT_FLOAT_EQ (rendered.getSample (0, (int) at + delaySamples), rendered.getSample (1, (int) at + delaySamples));
        }
    }

    // None falls on a block edge: they sit at offsets 36, 9 and 16 within their blocks of 64.
    const std::vector<int64_t> impulses { 100, 777, 2000 };
    std::atomic<int64_t> position { 0 };
    std::vector<std::unique_ptr<test::TestSource>> sources;
    // Declared last so that it is destroyed first, before the sources and the position it points
    // to.
    BusGraph graph;
};

TEST (PluginChainInGraph, DelayCompensationLinesADryTrackUpWithALatentChainToTheSample)
{
    // 333 is five blocks of 64 plus 13 samples. Hard panning leaves one track on each side, so the
    // dry side shows its compensation alone: its impulse at 777 has to come out at 1110, together
    // with the latent one.
    constexpr int latency = 333;  // not a multiple of the block
    ImpulseRender render;
    render.addLatentSlot ("latent", "p", latency);
    EXPECT_EQ (render.graph.getMaximumPluginLatencySamples(), latency);
    render.addTrack ("latent", -1.0f);
    render.addTrack ("dry", 1.0f);
    render.expectBothSidesDelayedBy (render.render(), latency);
}

TEST (PluginChainInGraph, TheSlowestTrackSetsTheDelayTheOthersWaitFor)
{
    // One slot on the left track, two on the right: the right chain delays
    // by both, and the left waits for it. Summed over the tracks, the
    // delay would be three slots'; one track's alone, one slot's.
    constexpr int latency = 333;
    ImpulseRender render;
    render.addLatentSlot ("once", "a", latency);
    render.addLatentSlot ("twice", "b", latency);
    render.addLatentSlot ("twice", "c", latency);
    EXPECT_EQ (render.graph.getMaximumPluginLatencySamples(), 2 * latency);
    render.addTrack ("once", -1.0f);
    render.addTrack ("twice", 1.0f);
    render.expectBothSidesDelayedBy (render.render(), 2 * latency);
}

} // namespace
} // namespace quorvalen
