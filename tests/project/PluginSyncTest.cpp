// The document's plugin slots and the engine's plugin chains: a rebuild
// restores them, a save captures their state, and a track that leaves the
// document (a removal, its undo and redo, a rebuild of another document)
// takes its chain with it.
#include "plugins/PluginChain.h"
#include "plugins/TestPlugins.h"
#include "project/ProjectEngineSync.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"

namespace quorvalen
{
namespace
{
// Checks that plugin slots stored in the project and plugin chains held by the engine's graph stay
// in step. Tests put slots in the document with addPluginSlot, or plugins straight into a chain
// with loadTestPlugin, then run rebuildEngineFromProject or dispatch an edit request. Results are
// read back on the engine side through pluginHost and the graph, and on the document side through
// getPluginSlots after capturePluginStates. A rebuild may still be running when its call returns,
// so a test with many tracks has to pump the message loop before it reads the final slots.
class PluginSync : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        ASSERT_TRUE (project.addTrack ("t", 0));
        ASSERT_TRUE (project.addTrack ("other", 1));
        // Drops the undo steps of the two tracks just added, so an undo in a test cannot reach
        // back into the setup.
        project.clearUndoHistory();
    }

    static PluginSlotSpec slot (const juce::String& slotId, const juce::String& identifier, const juce::String& state)
    {
        PluginSlotSpec spec;
        spec.slotId = slotId;
        spec.identifier = identifier;
        spec.name = "Plugin " + slotId;
        spec.state = state;
        return spec;
    }

    /** A plugin loaded into the engine's chain of the track, as an add would leave it. */
    juce::AudioPluginInstance* loadTestPlugin (const juce::String& trackId, const juce::String& slotId,
                                               const juce::String& identifier)
    {
        auto plugin = test::TestPlugin::withGain (0.5f);
        // Taken before the move below hands the plugin to its slot; the pointer doesn't own the
        // plugin and is good only while that instance lives.
        auto* raw = plugin.get();
        // The lambda captures locals by reference, so it has to run before this method returns.
        engine.getGraph().withPluginChain (trackId, [&] (InsertChain& chain)
                                           {
                                               PluginSlotRecord record { slotId, identifier, "Test", "Test", "Tests", false };
                                               static_cast<PluginChain&> (chain).addSlot (
                                                   std::make_unique<PluginChain::Slot> (record, std::move (plugin)));
                                           });
        return raw;
    }

    std::vector<juce::String> engineSlotIds (const juce::String& trackId) const
    {
        std::vector<juce::String> ids;
        for (const auto& record : pluginHost.getTrackPluginSlots (trackId))
            ids.push_back (record.slotId);
        return ids;
    }

    // The 14 bytes are the 13 characters of the literal and its terminating null. The 0x01 and the
    // null make it binary data, which would show a state being handled as plain text.
    const juce::String savedState = juce::MemoryBlock ("saved \x01 state", 14).toBase64Encoding();
};

TEST_F (PluginSync, ARebuildRestoresEveryTracksSlotsAndASaveCapturesTheirStateUnchanged)
{
    ASSERT_TRUE (project.addPluginSlot ("t", slot ("s1", "/not/installed/A.vst3", savedState)));
    // The second slot has no state, to check that the capture leaves it empty.
    ASSERT_TRUE (project.addPluginSlot ("t", slot ("s2", "/not/installed/B.vst3", {})));
    rebuildEngineFromProject (services);

    EXPECT_EQ (engineSlotIds ("t"), (std::vector<juce::String> { "s1", "s2" }));
    EXPECT_TRUE (engineSlotIds ("other").empty());
    EXPECT_EQ (memoryBlockToBase64 (pluginHost.getPluginSlotState ("t", "s1")), savedState);

    capturePluginStates (services);
    const auto slots = project.getPluginSlots ("t");
    ASSERT_EQ (slots.size(), 2u);
    EXPECT_EQ (slots[0].state, savedState) << "an unresolved slot's state goes back as it came";
    EXPECT_TRUE (slots[1].state.isEmpty());
}

TEST_F (PluginSync, ARebuildKeepsALoadedPluginAndCapturesItsLiveState)
{
    ASSERT_TRUE (project.addPluginSlot ("t", slot ("s1", "test-plugin", {})));
    // Uses the slot id and identifier the document holds, so the rebuild can match this instance
    // to its slot.
    auto* loaded = loadTestPlugin ("t", "s1", "test-plugin");
    rebuildEngineFromProject (services);
    ASSERT_NE (static_cast<PluginChain*> (engine.getGraph().findPluginChain ("t"))->findSlot ("s1"), nullptr);
    // Compares addresses: a new plugin with the same identifier would fail here.
    EXPECT_EQ (static_cast<PluginChain*> (engine.getGraph().findPluginChain ("t"))->findSlot ("s1")->instance.get(), loaded);

    capturePluginStates (services);
    // The document's state was empty, so this text can only come from the live plugin, whose gain
    // was set to 0.5.
    EXPECT_EQ (memoryBlockFromBase64 (project.getPluginSlots ("t")[0].state).toString(), "0.500");
}

TEST_F (PluginSync, ARemovedTracksChainGoesAndComesBackWithItsUndo)
{
    ASSERT_TRUE (project.addPluginSlot ("t", slot ("s1", "/not/installed/A.vst3", savedState)));
    // Leaves the removal as the only step EDIT_UNDO can take back.
    project.clearUndoHistory();
    rebuildEngineFromProject (services);
    ASSERT_NE (engine.getGraph().findPluginChain ("t"), nullptr);

    dispatch ("TRACK_REMOVE", test::jsonObject ({ { "trackId", "t" } }));
    EXPECT_EQ (engine.getGraph().findPluginChain ("t"), nullptr);

    // No rebuild is called here: handling the request must itself bring back both the chain and
    // the saved state.
    dispatch ("EDIT_UNDO", {});
    ASSERT_TRUE (project.hasTrack ("t"));
    EXPECT_EQ (engineSlotIds ("t"), std::vector<juce::String> { "s1" });
    EXPECT_EQ (memoryBlockToBase64 (pluginHost.getPluginSlotState ("t", "s1")), savedState);

    dispatch ("EDIT_REDO", {});
    EXPECT_EQ (engine.getGraph().findPluginChain ("t"), nullptr);
}

TEST_F (PluginSync, ARebuildDropsTheChainsOfTracksTheDocumentNoLongerHas)
{
    // The project has no track "gone"; only the engine gets a chain for it.
    loadTestPlugin ("gone", "s9", "test-plugin");
    loadTestPlugin ("other", "s8", "test-plugin");
    rebuildEngineFromProject (services);
    EXPECT_EQ (engine.getGraph().findPluginChain ("gone"), nullptr) << "not in the document";
    EXPECT_TRUE (engineSlotIds ("other").empty()) << "in the document, without slots";
}

// A project with many tracks of plugins: loading each costs a plugin's start
// up, so the rebuild does not make them all within its call but over the
// message loop's next passes (in turn with requests), and each track ends
// with its own slots and states.
TEST_F (PluginSync, ARebuildOfManyTracksPluginsRestoresThemOverTheNextPassesOfTheLoop)
{
    constexpr int trackCount = 12;
    for (int t = 0; t < trackCount; ++t)
    {
        const auto trackId = "p" + juce::String (t);
        ASSERT_TRUE (project.addTrack (trackId, t));
        // Each state is its own track's id in bytes ("p0" gives 2, "p10" gives 3), so states
        // swapped between tracks would show.
        const auto state = juce::MemoryBlock (trackId.toRawUTF8(), trackId.getNumBytesAsUTF8()).toBase64Encoding();
        ASSERT_TRUE (project.addPluginSlot (trackId, slot ("s" + juce::String (t), "/not/installed/P.vst3", state)));
    }
    project.clearUndoHistory();

    rebuildEngineFromProject (services);
    // Counts tracks that already have a slot: 0 to 11 of the 12 pass, so the test doesn't fix how
    // many are restored at once.
    int restoredInTheCall = 0;
    for (int t = 0; t < trackCount; ++t)
        restoredInTheCall += engineSlotIds ("p" + juce::String (t)).empty() ? 0 : 1;
    EXPECT_LT (restoredInTheCall, trackCount) << "every track's plugins were made within the call";
    EXPECT_TRUE (isEngineRebuildInProgress());

    const auto deadline = juce::Time::getMillisecondCounter() + 30000;
    // Runs the loop in 5 ms turns so the remaining work can proceed; after 30 seconds it gives up
    // and the assertion below fails instead of the test hanging.
    while (isEngineRebuildInProgress() && juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    ASSERT_FALSE (isEngineRebuildInProgress());
    for (int t = 0; t < trackCount; ++t)
    {
        const auto trackId = "p" + juce::String (t);
        EXPECT_EQ (engineSlotIds (trackId), std::vector<juce::String> { "s" + juce::String (t) }) << trackId;
        EXPECT_EQ (memoryBlockToBase64 (pluginHost.getPluginSlotState (trackId, "s" + juce::String (t))),
                   juce::MemoryBlock (trackId.toRawUTF8(), trackId.getNumBytesAsUTF8()).toBase64Encoding());
    }
}

} // namespace
} // namespace quorvalen
