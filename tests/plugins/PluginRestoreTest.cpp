// The plugin host's slot operations and the restore of a track's chain from
// the document's slots, with plugins that live in the test process.
#include "engine/BusGraph.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginChain.h"
#include "plugins/PluginHost.h"
#include "plugins/TestPlugins.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
using test::TestPlugin;

// Format and name are built as in described(), so a spec and a description with the same
// identifier agree in all three fields. A state is given as base64 text, not as raw bytes.
PluginSlotSpec spec (const juce::String& slotId, const juce::String& identifier, bool bypassed = false,
                     const juce::String& state = {})
{
    PluginSlotSpec result;
    result.slotId = slotId;
    result.identifier = identifier;
    result.format = "Test";
    result.name = "Plugin " + identifier;
    result.bypassed = bypassed;
    result.state = state;
    return result;
}

juce::PluginDescription described (const juce::String& identifier)
{
    juce::PluginDescription description;
    description.fileOrIdentifier = identifier;
    description.name = "Plugin " + identifier;
    description.pluginFormatName = "Test";
    return description;
}

/** A graph with plugin chains and a catalogue that knows "gain" and "delay"
    and counts what it creates. */
class RestoreRig : public testing::Test
{
protected:
    RestoreRig() { installPluginChains (graph); }

    // The list of dropped ids is cleared first, so after each call it holds just what that call
    // reported. The chain is restored for track "t", the same id chain() looks up.
    void restore (const std::vector<PluginSlotSpec>& specs)
    {
        dropped.clear();
        restorePluginChain (graph, known, maker, "t", specs, 48000.0, 256,
                            [this] (const PluginSlotRecord& record) { dropped.push_back (record.slotId); });
    }

    // The cast relies on the constructor's installPluginChains(), which makes the graph build
    // PluginChain objects. Before a chain exists the result is null, and the cast keeps it null.
    PluginChain* chain() const { return static_cast<PluginChain*> (graph.findPluginChain ("t")); }
    // Null has three causes: no chain, no slot with this id, or a slot whose plugin did not load.
    // A test that has to tell the last one apart also looks at the slot itself.
    juce::AudioPluginInstance* instanceOf (const juce::String& slotId) const
    {
        auto* slot = chain() != nullptr ? chain()->findSlot (slotId) : nullptr;
        return slot != nullptr ? slot->instance.get() : nullptr;
    }
    // The ids come in chain order, so comparing the whole vector checks the order as well as the
    // members. A missing chain and an empty one both give an empty list.
    std::vector<juce::String> slotIds() const
    {
        std::vector<juce::String> ids;
        if (chain() != nullptr)
            for (const auto& record : chain()->getSlotDescriptors())
                ids.push_back (record.slotId);
        return ids;
    }

    // Declared first, so it is destroyed last: the graph and the plugin instances in it go while
    // JUCE is still initialised.
    juce::ScopedJuceInitialiser_GUI juce;
    BusGraph graph;
    juce::Array<juce::PluginDescription> known { described ("gain"), described ("delay") };
    // Counts the maker's calls over the whole test and is not reset by restore(). A kept plugin
    // therefore shows as an unchanged number.
    int created = 0;
    // Stands in for real plugin loading: it ignores sample rate and block size, leaves the error
    // text alone and always returns an instance. A slot without an instance in these tests
    // therefore comes from an identifier that is not in the known list.
    PluginInstanceMaker maker = [this] (const juce::PluginDescription& description, double, int, juce::String&)
    {
        ++created;
        TestPlugin::Options options;
        options.identifier = description.fileOrIdentifier;
        return std::unique_ptr<juce::AudioPluginInstance> (TestPlugin::make (options));
    };
    std::vector<juce::String> dropped;
};

TEST_F (RestoreRig, RestoringTheSameSlotsTwiceKeepsEveryLoadedPluginAndOnlySetsTheBypassAgain)
{
    restore ({ spec ("a", "gain"), spec ("b", "delay") });
    ASSERT_EQ (created, 2);
    auto* a = instanceOf ("a");
    auto* b = instanceOf ("b");

    restore ({ spec ("a", "gain", true), spec ("b", "delay") });
    // The count backs up the pointer checks below, since a plugin destroyed and built again could
    // land at the same address.
    EXPECT_EQ (created, 2) << "nothing created again";
    EXPECT_EQ (instanceOf ("a"), a);
    EXPECT_EQ (instanceOf ("b"), b);
    EXPECT_TRUE (chain()->findSlot ("a")->record.bypassed);
    EXPECT_TRUE (dropped.empty());
    EXPECT_EQ (slotIds(), (std::vector<juce::String> { "a", "b" }));
}

TEST_F (RestoreRig, FollowsTheSpecsOrderAndAppliesTheirSavedStateToNewSlots)
{
    restore ({ spec ("a", "gain"), spec ("b", "delay") });
    // The list moves "a" from first to last and puts a new "c" between. The state of "c" is the
    // five characters 0.250 as base64, which the test plugin takes as its gain.
    restore ({ spec ("b", "delay"), spec ("c", "gain", false, juce::MemoryBlock ("0.250", 5).toBase64Encoding()),
               spec ("a", "gain") });
    EXPECT_EQ (slotIds(), (std::vector<juce::String> { "b", "c", "a" }));
    // Two from the first call and one for "c"; "a" and "b" were moved, not rebuilt.
    EXPECT_EQ (created, 3);
    // 0.25 has an exact float value, so plain equality is enough here.
    EXPECT_EQ (static_cast<TestPlugin*> (instanceOf ("c"))->gain.load(), 0.25f);
}

TEST_F (RestoreRig, AnotherPluginUnderAKnownSlotIdReplacesTheSlotAndReportsTheOldOne)
{
    restore ({ spec ("a", "gain") });
    auto* before = instanceOf ("a");
    // Same slot id, other identifier: the id alone does not keep a slot. The old one is reported
    // as dropped although a slot called "a" is still in the chain afterwards.
    restore ({ spec ("a", "delay") });
    EXPECT_EQ (created, 2);
    EXPECT_NE (instanceOf ("a"), before);
    EXPECT_EQ (chain()->findSlot ("a")->record.identifier, "delay");
    EXPECT_EQ (dropped, std::vector<juce::String> { "a" });
}

TEST_F (RestoreRig, AnUnresolvedSlotIsBuiltAgainAndLoadsOnceItsPluginIsKnown)
{
    // "later" is not in the known list yet, so the slot is made without an instance and holds the
    // decoded bytes of its state.
    restore ({ spec ("a", "later", false, juce::MemoryBlock ("xyz", 3).toBase64Encoding()) });
    EXPECT_EQ (instanceOf ("a"), nullptr);
    EXPECT_EQ (chain()->findSlot ("a")->getState(), juce::MemoryBlock ("xyz", 3)) << "the saved state is kept";

    known.add (described ("later"));
    // Id and identifier match the slot that is there, yet it is replaced, because it has no
    // instance to keep. A loaded slot with the same match stays, as the first test shows.
    restore ({ spec ("a", "later") });
    EXPECT_NE (instanceOf ("a"), nullptr);
    EXPECT_EQ (dropped, std::vector<juce::String> { "a" }) << "the unresolved slot was replaced";
}

TEST_F (RestoreRig, AnEmptyListEmptiesTheChainAndReportsEverySlot)
{
    restore ({});
    EXPECT_EQ (chain(), nullptr) << "no chain is made for nothing";

    // One slot loads and one stays unresolved, so the next call shows that both kinds are
    // reported, in chain order.
    restore ({ spec ("a", "gain"), spec ("b", "missing") });
    restore ({});
    EXPECT_TRUE (slotIds().empty());
    EXPECT_EQ (dropped, (std::vector<juce::String> { "a", "b" }));
}

//==============================================================================
/** A host over a graph and clock, with its catalogue in a temporary folder. */
class HostRig : public testing::Test
{
protected:

    // Puts a ready instance straight into the track's chain, past the host's catalogue, so a test
    // can choose gain and latency. The chain is made if the track has none. The instance is moved
    // out inside the callback, which therefore has to run once and before this method returns, as
    // it captures by reference.
    juce::String addTestPlugin (const juce::String& trackId, std::unique_ptr<juce::AudioPluginInstance> instance,
                                const juce::String& slotId)
    {
        graph.withPluginChain (trackId, [&] (InsertChain& chain)
                               {
                                   PluginSlotRecord record { slotId, "test-plugin", "Test", "Test", "Tests", false };
                                   static_cast<PluginChain&> (chain).addSlot (
                                       std::make_unique<PluginChain::Slot> (record, std::move (instance)));
                               });
        return slotId;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    test::ScopedTemporaryFolder folder { "plugin-restore-" };
    // Graph, activity and clock come before the host that is built from them, so the host is
    // destroyed first and does not outlive what it refers to.
    BusGraph graph;
    PlaybackActivity activity;
    MasterClockSource clock { activity, &graph };
    PluginHost host { graph, clock, activity, folder.folder };
};

TEST_F (HostRig, APluginThatCannotBeCreatedStillGetsASlotAndTheReason)
{
    juce::String error;
    const auto slotId = host.addTrackPlugin ("t", described ("/nowhere/Missing.vst3"), {}, true, error);
    EXPECT_TRUE (slotId.isNotEmpty());
    EXPECT_TRUE (error.isNotEmpty());
    const auto slots = host.getTrackPluginSlots ("t");
    // An assertion rather than an expectation, as the lines below index the first slot.
    ASSERT_EQ (slots.size(), 1u);
    EXPECT_EQ (slots[0].slotId, slotId);
    EXPECT_EQ (slots[0].identifier, "/nowhere/Missing.vst3");
    EXPECT_TRUE (slots[0].bypassed);
    EXPECT_FALSE (host.getPluginSlotInfo ("t", slotId).loaded);

    // An empty track id is refused outright: the returned slot id is empty, unlike the failed load
    // above, which still gives a slot.
    EXPECT_TRUE (host.addTrackPlugin ("", described ("x"), {}, false, error).isEmpty());
}

TEST_F (HostRig, EditsReachTheSlotsAndMissingOnesAnswerEmpty)
{
    addTestPlugin ("t", TestPlugin::withGain (0.5f), "a");
    addTestPlugin ("t", TestPlugin::withGain (0.5f), "b");

    // Moves "b" one place towards the front, from a, b to b, a. That is why "a" is read at index 1
    // below.
    EXPECT_TRUE (host.movePlugin ("t", "b", -1));
    EXPECT_EQ (host.getTrackPluginSlots ("t")[0].slotId, "b");
    host.setPluginBypassed ("t", "a", true);
    EXPECT_TRUE (host.getTrackPluginSlots ("t")[1].bypassed);
    // The test plugin writes its gain as text with three decimals, so 0.5 comes back as 0.500. Its
    // slot is bypassed at this point, which does not affect the state.
    EXPECT_EQ (host.getPluginSlotState ("t", "a").toString(), "0.500");
    EXPECT_TRUE (host.getPluginSlotInfo ("t", "a").loaded);

    EXPECT_TRUE (host.removePlugin ("t", "a"));
    EXPECT_FALSE (host.removePlugin ("t", "a"));
    EXPECT_FALSE (host.movePlugin ("t", "a", 0));
    // This call returns nothing, so the check is that an unknown track is tolerated and, at the
    // end of the test, that it still has no slots.
    host.setPluginBypassed ("none", "a", true);
    EXPECT_FALSE (host.getPluginSlotInfo ("none", "a").loaded);
    EXPECT_EQ (host.getPluginSlotState ("t", "a").getSize(), 0u);
    EXPECT_TRUE (host.getTrackPluginSlots ("none").empty());
}

TEST_F (HostRig, LatencyIsTheSlowestChainInMillisecondsAtTheClockRateAndZeroWithoutOne)
{
    TestPlugin::Options options;
    options.latencySamples = 480;
    addTestPlugin ("t", TestPlugin::make (options), "a");
    // Preparing the graph alone is not enough: the conversion to milliseconds takes its rate from
    // the clock, which is prepared two lines further down.
    graph.prepareToPlay (512, 48000.0);
    EXPECT_EQ (host.getPluginLatencyMs(), 0.0) << "no device rate yet";
    clock.prepareToPlay (512, 48000.0);
    // 480 samples / 48000 per second = 0.01 s, which is 10 ms.
    EXPECT_DOUBLE_EQ (host.getPluginLatencyMs(), 10.0);
    clock.releaseResources();
    graph.releaseResources();
}

TEST_F (HostRig, LatencyIsTheLargestOfTheTracksNotTheirSum)
{
    // Each slot with these options adds 480 samples. "once" has 480, "twice" has 480 + 480 = 960
    // and "none" adds nothing; the largest, 960 / 48000, is 20 ms.
    TestPlugin::Options options;
    options.latencySamples = 480;
    addTestPlugin ("once", TestPlugin::make (options), "a");
    addTestPlugin ("twice", TestPlugin::make (options), "b");
    addTestPlugin ("twice", TestPlugin::make (options), "c");
    addTestPlugin ("none", TestPlugin::withGain (1.0f), "d");
    graph.prepareToPlay (512, 48000.0);
    clock.prepareToPlay (512, 48000.0);
    // A chain delays by its slots together; the tracks run side by side.
    EXPECT_DOUBLE_EQ (host.getPluginLatencyMs(), 20.0) << "30 ms would be the tracks summed, 10 ms one track's slot";
    clock.releaseResources();
    graph.releaseResources();
}

TEST_F (HostRig, AnUnresolvedSlotGivesBackItsSavedStateAsTheSameText)
{
    // The 15 bytes include two control characters, so the state has to be carried as binary data
    // and not as readable text.
    const auto text = juce::MemoryBlock ("plugin \x01\x02 state", 15).toBase64Encoding();
    // The plugin is not in the host's catalogue, so no instance takes the state. The slot has to
    // hand back the very bytes it was given for the text to match.
    host.restoreTrackPlugins ("t", { spec ("a", "/not/installed.vst3", false, text) });
    EXPECT_EQ (memoryBlockToBase64 (host.getPluginSlotState ("t", "a")), text);
}

TEST_F (HostRig, RemovingATrackOrKeepingOnlyOthersDropsTheirChains)
{
    addTestPlugin ("a", TestPlugin::withGain (1.0f), "1");
    addTestPlugin ("b", TestPlugin::withGain (1.0f), "2");
    addTestPlugin ("c", TestPlugin::withGain (1.0f), "3");
    host.removeTrackPluginChain ("a");
    EXPECT_EQ (graph.findPluginChain ("a"), nullptr);
    // The argument lists the tracks to keep. "b" is missing from it and loses its chain;
    // "elsewhere" has no chain, and naming it does no harm.
    host.removePluginChainsExcept ({ "c", "elsewhere" });
    EXPECT_EQ (graph.findPluginChain ("b"), nullptr);
    EXPECT_NE (graph.findPluginChain ("c"), nullptr);
}

//==============================================================================
struct StateTextCase
{
    const char* name;
    const char* text;
};

class PluginStateText : public testing::TestWithParam<StateTextCase>
{
};

// The expected format is JUCE's: a decimal byte count, a dot, then characters of 6 bits each. The
// count fixes the number of characters, bits / 6 rounded up, and any mismatch has to give an empty
// block rather than a partial one.
TEST_P (PluginStateText, ThatIsDamagedOrHostileDecodesToNothing)
{
    EXPECT_EQ (memoryBlockFromBase64 (GetParam().text).getSize(), 0u);
}

// Worked rows: 5 bytes are 40 bits and need 7 characters, but 5.ABC has 3; 3 bytes are 24 bits and
// need exactly 4, but 3.ABCDE has 5. Padding with = belongs to the other base64 and is not in
// JUCE's alphabet. HugeCount would ask for about 2 GB if the count were believed before the
// characters were counted.
INSTANTIATE_TEST_SUITE_P (Texts, PluginStateText,
                          testing::Values (StateTextCase { "Empty", "" },
                                           StateTextCase { "NegativeCount", "-1.AAAA" },
                                           StateTextCase { "HugeCount", "2000000000.x" },
                                           StateTextCase { "CountBeyondInt", "99999999999.A" },
                                           StateTextCase { "SignedCount", "+3.ABCD" },
                                           StateTextCase { "NoCount", ".ABCD" },
                                           StateTextCase { "NoDot", "ABCD" },
                                           StateTextCase { "TooFewCharacters", "5.ABC" },
                                           StateTextCase { "TooManyCharacters", "3.ABCDE" },
                                           StateTextCase { "ForeignCharacter", "3.AB$D" },
                                           StateTextCase { "Whitespace", "3.AB D" },
                                           StateTextCase { "Rfc4648Padding", "4.QUJDRA==" }),
                          test::rowName);

TEST (PluginStateText, RoundTripsEveryLengthThroughJucesOwnEncoding)
{
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    juce::Random random (7);
    // Three bytes fill four characters exactly. Sizes such as 1, 2, 4 and 5 leave the last
    // character partly used, which is where an encoder or decoder slips most easily.
    for (const int size : { 1, 2, 3, 4, 5, 6, 64, 1000 })
    {
        juce::MemoryBlock block ((size_t) size);
        for (int i = 0; i < size; ++i)
            block[(size_t) i] = (char) random.nextInt (256);
        const auto text = memoryBlockToBase64 (block);
        EXPECT_EQ (text, block.toBase64Encoding());
        EXPECT_EQ (memoryBlockFromBase64 (text), block) << size << " bytes";
    }
    // Empty data is kept out of the loop because the two encoders differ there: JUCE writes a
    // count of zero and a dot, this one writes nothing.
    EXPECT_TRUE (memoryBlockToBase64 ({}).isEmpty());
}

} // namespace
} // namespace quorvalen
