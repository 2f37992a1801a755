// A track's plugin chain edited on the message thread while another thread
// renders it through the bus graph (run under AddressSanitizer here and,
// built alone, under ThreadSanitizer): the render never sees a slot that is
// being freed, and never allocates or frees itself.
#include "engine/BusGraph.h"
#include "engine/BusGraphTestSources.h"
#include "engine/RenderWhileEditing.h"
#include "plugins/PluginChain.h"
#include "plugins/TestPlugins.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 128;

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
    graph.addClipSource ("t", "c", &source);

    test::expectRenderUndisturbedByEdits (graph, position, blockSamples, [] (int) { return blockSamples; }, 1000,
                                          [&graph] (int edit) { editOnce (graph, edit); });
    graph.clear();
}

} // namespace
} // namespace quorvalen
