// A track's plugin chain edited on the message thread while another thread
// renders it through the bus graph (run under AddressSanitizer here and,
// built alone, under ThreadSanitizer): the render never sees a slot that is
// being freed, and never allocates or frees itself.
#include "engine/AudioThreadAllocations.h"
#include "engine/BusGraph.h"
#include "engine/BusGraphTestSources.h"
#include "plugins/PluginChain.h"
#include "plugins/TestPlugins.h"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 128;

bool isFinite (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (buffer.getSample (c, i)))
                return false;
    return true;
}

/** One structural edit of the track's chain, cycling through them all. */
void editOnce (BusGraph& graph, int edit)
{
    const auto slotId = "s" + juce::String (edit % 7);
    switch (edit % 5)
    {
        case 0:
        case 1:
            graph.withPluginChain ("t", [&] (InsertChain& chain)
                                   {
                                       auto& plugins = static_cast<PluginChain&> (chain);
                                       if (plugins.findSlot (slotId) != nullptr)
                                           return;
                                       PluginSlotRecord record;
                                       record.slotId = slotId;
                                       test::TestPlugin::Options options;
                                       options.gain = 0.9f;
                                       options.latencySamples = edit % 3 == 0 ? 32 : 0;
                                       plugins.addSlot (std::make_unique<PluginChain::Slot> (
                                           record, test::TestPlugin::make (options)));
                                   });
            break;
        case 2:
            graph.withPluginChain ("t", [&] (InsertChain& chain) { static_cast<PluginChain&> (chain).removeSlot (slotId); });
            break;
        case 3:
            graph.withPluginChain ("t", [&] (InsertChain& chain)
                                   { static_cast<PluginChain&> (chain).moveSlot (slotId, edit % 4); });
            break;
        default:
            if (auto* chain = static_cast<PluginChain*> (graph.findPluginChain ("t")))
                chain->setSlotBypassed (slotId, edit % 2 == 0);
            break;
    }
    graph.collect();
}

TEST (PluginChainConcurrency, EditsWhileATrackRendersNeverDisturbTheRender)
{
    std::atomic<int64_t> position { 0 };
    test::TestSource source (test::TestSource::sine (440.0, 0.5f, rateHz));
    BusGraph graph;
    graph.setPositionSource (&position);
    graph.setInsertChainFactory ([] { return std::make_unique<PluginChain>(); });
    graph.prepareToPlay (blockSamples, rateHz);
    graph.addClipSource ("t", "c", &source, true, true);

    std::atomic<bool> running { true }, allFinite { true };
    std::atomic<int64_t> blocksRendered { 0 };
    std::atomic<juce::Thread::ThreadID> renderThread { nullptr };
    std::thread audio ([&] {
        juce::AudioBuffer<float> device (2, blockSamples);
        renderThread.store (juce::Thread::getCurrentThreadId());
        while (running.load())
        {
            graph.getNextAudioBlock (juce::AudioSourceChannelInfo (&device, 0, blockSamples));
            if (! isFinite (device, blockSamples))
                allFinite.store (false);
            position.fetch_add (blockSamples);
            blocksRendered.fetch_add (1);
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (40);
    while (renderThread.load() == nullptr && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    test::AudioThreadAllocations::watch (renderThread.load());

    int edits = 0;
    while ((edits < 1000 || blocksRendered.load() < 300) && std::chrono::steady_clock::now() < deadline)
        editOnce (graph, edits++);

    test::AudioThreadAllocations::stopWatching();
    running.store (false);
    audio.join();

    EXPECT_GE (edits, 1000);
    EXPECT_GE (blocksRendered.load(), 300);
    EXPECT_TRUE (allFinite.load());
    if (test::AudioThreadAllocations::isAvailable())
    {
        EXPECT_EQ (test::AudioThreadAllocations::allocations(), 0) << "the render thread allocated";
        EXPECT_EQ (test::AudioThreadAllocations::frees(), 0) << "the render thread freed";
    }
    graph.clear();
}

} // namespace
} // namespace quorvalen
