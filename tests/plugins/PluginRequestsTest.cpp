// The insert requests through the backend's own dispatcher, in this process,
// with the test run's gain plugin really loaded: the order of the add
// request's refusals, reordering by a fractional index, the settings a
// removed plugin takes into its undo step, the state a save captures, and
// the plugin catalogue kept in the owners' own folder.
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginChain.h"
#include "support/DispatchHarness.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/PluginFixtures.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace quorvalen
{
namespace
{
using test::jsonObject;

class PluginRequests : public test::DispatchHarness
{
protected:
    void SetUp() override
    {
        DispatchHarness::SetUp();
        ASSERT_TRUE (project.addTrack ("t", 0));
        project.clearUndoHistory();
    }

    /** A catalogue that knows the gain plugin, without a scan. */
    void useGainCatalogue()
    {
        pluginHost.useCatalogue (test::makeFixtureCatalogue (folder.getChildFile ("fixture-catalogue"), { "QuorvalenTestGain" }));
        gainIdentifier = test::pluginFixture ("QuorvalenTestGain").getFullPathName();
    }

    /** Inserts the gain plugin on the track; the new slot's id. */
    juce::String addGain (const juce::String& trackId = "t")
    {
        const auto before = project.getPluginSlots (trackId).size();
        dispatch ("TRACK_ADD_PLUGIN", jsonObject ({ { "trackId", trackId }, { "identifier", gainIdentifier } }));
        const auto slots = project.getPluginSlots (trackId);
        EXPECT_EQ (slots.size(), before + 1);
        return slots.size() > before ? slots.back().slotId : juce::String();
    }

    juce::AudioPluginInstance* liveInstance (const juce::String& trackId, const juce::String& slotId)
    {
        auto* chain = dynamic_cast<PluginChain*> (engine.getGraph().findPluginChain (trackId));
        auto* slot = chain != nullptr ? chain->findSlot (slotId) : nullptr;
        return slot != nullptr ? slot->instance.get() : nullptr;
    }

    /** The normalised gain of the slot's live plugin; -1 when none is loaded. */
    float liveGain (const juce::String& trackId, const juce::String& slotId)
    {
        auto* plugin = liveInstance (trackId, slotId);
        return plugin != nullptr ? plugin->getParameters()[0]->getValue() : -1.0f;
    }

    void setLiveGain (const juce::String& trackId, const juce::String& slotId, float normalised)
    {
        auto* plugin = liveInstance (trackId, slotId);
        ASSERT_NE (plugin, nullptr);
        plugin->getParameters()[0]->setValueNotifyingHost (normalised);
    }

    std::vector<juce::String> projectSlotIds (const juce::String& trackId) const
    {
        std::vector<juce::String> ids;
        for (const auto& slot : project.getPluginSlots (trackId))
            ids.push_back (slot.slotId);
        return ids;
    }

    std::vector<juce::String> engineSlotIds (const juce::String& trackId) const
    {
        std::vector<juce::String> ids;
        for (const auto& record : pluginHost.getTrackPluginSlots (trackId))
            ids.push_back (record.slotId);
        return ids;
    }

    static juce::String noticeIn (const std::vector<test::WsTestClient::Message>& sent)
    {
        for (const auto& message : sent)
            if (message.type == "PLUGIN_NOTICE")
                return message.payload["message"].toString();
        return {};
    }

    juce::String gainIdentifier;
    // The gain plugin's default is 1 of 0 to 2: normalised 0.5, what an empty state leaves.
    static constexpr float defaultGain = 0.5f;
};

TEST_F (PluginRequests, TheCatalogueLivesInTheOwnersFolderNeverTheUsers)
{
    const auto catalogueFolder = pluginHost.getPluginCatalogue().getDataFolder();
    EXPECT_TRUE (catalogueFolder.isAChildOf (folder)) << catalogueFolder.getFullPathName();
}

TEST_F (PluginRequests, AnUnknownPluginIsNamedBeforeAnUnknownTrackAndNeitherInstantiatesAnything)
{
    useGainCatalogue();
    struct Case
    {
        juce::String identifier, notice;
    };
    const Case cases[] = {
        { "/nowhere/Gone.vst3", "That plugin is no longer installed. Rescan and try again." },
        { gainIdentifier, "That track no longer exists, so the plugin was not added." },
    };
    for (const auto& c : cases)
    {
        dispatch ("TRACK_ADD_PLUGIN", jsonObject ({ { "trackId", "no-such-track" }, { "identifier", c.identifier } }));
        const auto sent = sentOnceSettled (0);
        EXPECT_EQ (noticeIn (sent), c.notice);
        for (const auto& message : sent)
            EXPECT_NE (message.type, "PROJECT_STATE");
        EXPECT_EQ (engine.getGraph().findPluginChain ("no-such-track"), nullptr) << "a plugin was made for no track";
    }
}

TEST_F (PluginRequests, AnUndoneRemovalBringsThePluginBackWithTheSettingsItLeftWith)
{
    useGainCatalogue();
    const auto slotId = addGain();
    ASSERT_FLOAT_EQ (liveGain ("t", slotId), defaultGain);
    setLiveGain ("t", slotId, 0.8f);  // never saved: the document's slot has no state

    dispatch ("TRACK_REMOVE_PLUGIN", jsonObject ({ { "trackId", "t" }, { "slotId", slotId } }));
    ASSERT_TRUE (engineSlotIds ("t").empty());
    dispatch ("EDIT_UNDO", {});
    ASSERT_EQ (engineSlotIds ("t"), std::vector<juce::String> { slotId });
    EXPECT_FLOAT_EQ (liveGain ("t", slotId), 0.8f);

    // Changed again, removed again by a redo: the next undo brings the newer settings.
    setLiveGain ("t", slotId, 0.3f);
    dispatch ("EDIT_REDO", {});
    ASSERT_TRUE (engineSlotIds ("t").empty());
    dispatch ("EDIT_UNDO", {});
    EXPECT_FLOAT_EQ (liveGain ("t", slotId), 0.3f);
}

TEST_F (PluginRequests, AnUndoneTrackRemovalOrARedoneAddBringsThePluginsBackAsTheyWere)
{
    useGainCatalogue();
    const auto slotId = addGain();
    setLiveGain ("t", slotId, 0.8f);
    project.clearUndoHistory();

    dispatch ("TRACK_REMOVE", jsonObject ({ { "trackId", "t" } }));
    ASSERT_FALSE (project.hasTrack ("t"));
    dispatch ("EDIT_UNDO", {});
    ASSERT_TRUE (project.hasTrack ("t"));
    EXPECT_FLOAT_EQ (liveGain ("t", slotId), 0.8f);

    const auto added = addGain();
    setLiveGain ("t", added, 0.2f);
    dispatch ("EDIT_UNDO", {});
    ASSERT_EQ (engineSlotIds ("t"), std::vector<juce::String> { slotId });
    dispatch ("EDIT_REDO", {});
    EXPECT_FLOAT_EQ (liveGain ("t", added), 0.2f);
}

TEST_F (PluginRequests, ASaveStoresEachPluginsRealCurrentState)
{
    useGainCatalogue();
    const auto slotId = addGain();
    setLiveGain ("t", slotId, 0.8f);

    const auto file = folder.getChildFile ("Saved.json");
    dispatch ("PROJECT_SAVE_AS", jsonObject ({ { "filePath", file.getFullPathName() } }));
    ASSERT_TRUE (file.existsAsFile());

    juce::String stored;
    const auto saved = juce::JSON::parse (file);
    if (const auto* children = saved["project"]["$children"].getArray())
        for (const auto& child : *children)
            if (child["$type"].toString() == "TRACK")
                if (const auto* nodes = child["$children"].getArray())
                    for (const auto& node : *nodes)
                        if (node["$type"].toString() == "PLUGIN" && node["id"].toString() == slotId)
                            stored = node["state"].toString();
    ASSERT_TRUE (stored.isNotEmpty()) << file.loadFileAsString();

    // Read back by a plugin of its own: the gain set above, not the default an empty state leaves.
    juce::MemoryBlock state;
    ASSERT_TRUE (state.fromBase64Encoding (stored));
    juce::String error;
    juce::OwnedArray<juce::PluginDescription> found;
    juce::VST3PluginFormat format;
    format.findAllTypesForFile (found, gainIdentifier);
    ASSERT_FALSE (found.isEmpty());
    auto reader = format.createInstanceFromDescription (*found[0], 48000.0, 512, error);
    ASSERT_NE (reader, nullptr) << error;
    reader->setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_FLOAT_EQ (reader->getParameters()[0]->getValue(), 0.8f);
}

//==============================================================================
struct ReorderCase
{
    const char* name;
    int moved;  // which of the three slots, by its place before the move
    double index;
    std::vector<int> order;  // the slots' places before the move, in their new order
};

class PluginReorder : public PluginRequests, public testing::WithParamInterface<ReorderCase>
{
};

/** The index is truncated toward zero, then clamped into the chain, by the
    engine and the document alike. */
TEST_P (PluginReorder, TruncatesTheIndexTowardZeroThenClampsItIntoTheChain)
{
    useGainCatalogue();
    const std::vector<juce::String> slots { addGain(), addGain(), addGain() };
    const auto& row = GetParam();

    dispatch ("TRACK_REORDER_PLUGIN",
              jsonObject ({ { "trackId", "t" }, { "slotId", slots[(size_t) row.moved] }, { "index", row.index } }));

    std::vector<juce::String> expected;
    for (const auto place : row.order)
        expected.push_back (slots[(size_t) place]);
    EXPECT_EQ (projectSlotIds ("t"), expected);
    EXPECT_EQ (engineSlotIds ("t"), expected);
}

// Rounding would put 1.9 and 0.5 one place further; an unclamped index
// would leave the chain's range, a cast unclamped to int is undefined.
INSTANTIATE_TEST_SUITE_P (Indices, PluginReorder,
                          testing::Values (ReorderCase { "AlmostTwoIsOne", 2, 1.9, { 0, 2, 1 } },
                                           ReorderCase { "OneHalfIsZero", 2, 0.5, { 2, 0, 1 } },
                                           ReorderCase { "MinusAlmostOneIsZero", 2, -0.9, { 2, 0, 1 } },
                                           ReorderCase { "BelowTheChainIsTheFirstPlace", 2, -3.7, { 2, 0, 1 } },
                                           ReorderCase { "PastTheChainIsTheLastPlace", 0, 7.0, { 1, 2, 0 } },
                                           ReorderCase { "PastIntIsTheLastPlace", 0, 1.0e12, { 1, 2, 0 } },
                                           ReorderCase { "BelowIntIsTheFirstPlace", 1, -1.0e12, { 1, 0, 2 } }),
                          test::rowName);

} // namespace
} // namespace quorvalen
