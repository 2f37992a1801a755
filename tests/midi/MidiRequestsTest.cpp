#include "midi/MidiMonitorWorld.h"

#include "support/DispatchHarness.h"
#include "support/TestLog.h"

namespace quorvalen::test
{
namespace
{
/** The backend's own owners and dispatcher, with the MIDI monitor on made-up
    ports and the test controllers' profiles. */
class MidiRequests : public DispatchHarness
{
protected:
    MidiRequests()
    {
        EXPECT_TRUE (profiles.folder.getChildFile ("test-deck.json").replaceWithText (testDeckProfile));
        ports.inputs = { { "Test Deck", "in-deck" }, { "Keyboard", "in-keys" } };
        ports.outputs = { { "Test Deck", "out-deck" } };
        midi.useDevices (ports.makeDevices());
        midi.useProfileFolder (profiles.folder);
    }

    ~MidiRequests() override { midi.shutdown(); }

    std::vector<WsTestClient::Message> sentOfType (const juce::String& type, int settleMs = 0)
    {
        std::vector<WsTestClient::Message> matching;
        for (auto& message : sentOnceSettled (settleMs))
            if (message.type == type)
                matching.push_back (message);
        return matching;
    }

    ScopedTemporaryFolder profiles { "quorvalen-midi-requests-" };
    FakeMidiPorts ports;
};

TEST_F (MidiRequests, ListTheDevicesAndEnableExactlyTheUsableOnesNamed)
{
    TestLog log;
    dispatch ("MIDI_DEVICES_REQUEST", jsonObject ({}));
    auto lists = sentOfType ("MIDI_DEVICES_LIST");
    ASSERT_EQ (lists.size(), 1u);
    ASSERT_EQ (lists[0].payload["inputs"].size(), 2);
    EXPECT_EQ (lists[0].payload["inputs"][0]["manufacturer"].toString(), "Test");
    EXPECT_EQ (log.count ({ "enumerated 2 MIDI input device(s)" }), 1);

    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", "in-deck" } }));
    EXPECT_EQ (log.count ({ "MIDI_INPUTS_SET missing identifiers array" }), 1);
    EXPECT_TRUE (sentOfType ("MIDI_DEVICES_LIST").empty());

    juce::Array<juce::var> identifiers { "in-deck", "in-deck", "", 5, "in-keys", "in-gone" };
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", identifiers } }));
    lists = sentOfType ("MIDI_DEVICES_LIST");
    ASSERT_EQ (lists.size(), 1u);
    EXPECT_TRUE ((bool) lists[0].payload["inputs"][0]["enabled"]);
    EXPECT_FALSE ((bool) lists[0].payload["inputs"][1]["enabled"]);
    EXPECT_EQ (midi.getInputs().size(), 1u);
    EXPECT_TRUE (ports.isOutputOpen ("out-deck"));

    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var>() } }));
    lists = sentOfType ("MIDI_DEVICES_LIST");
    ASSERT_EQ (lists.size(), 1u);
    EXPECT_FALSE ((bool) lists[0].payload["inputs"][0]["enabled"]);
    EXPECT_FALSE (ports.isInputOpen ("in-deck"));
}

TEST_F (MidiRequests, ReportAControllersControlsAndMessagesToTheFrontend)
{
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var> { "in-deck" } } }));
    sentOnceSettled (0);
    ASSERT_TRUE (ports.deliver ("in-deck", { 0x90, 50, 100 }));
    // The client passes over periodic telemetry unless asked for it by type.
    const auto control = client.waitFor ("MIDI_CONTROL", waitMs);
    const auto raw = client.waitFor ("MIDI_MESSAGE", waitMs);
    ASSERT_TRUE (control && raw) << "the monitor's timer reported nothing";
    EXPECT_EQ ((*control)["deviceIdentifier"].toString(), "in-deck");
    EXPECT_EQ ((*control)["control"].toString(), "markerJump");
    EXPECT_EQ ((int) (*control)["pad"], 1);
    EXPECT_EQ ((int) (*raw)["statusByte"], 0x90);
    EXPECT_EQ ((int) (*raw)["data2"], 100);
}

TEST_F (MidiRequests, SetDeckSelectionAndCrossfaderDirectionOnlyFromValidPayloads)
{
    TestLog log;
    dispatch ("MIDI_SCRATCH_SETTINGS_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "crossfaderDirection", "RightToLeft" } }));
    EXPECT_EQ (log.count ({ "MIDI_SCRATCH_SETTINGS_SET has invalid payload" }), 1);
    dispatch ("MIDI_SCRATCH_SETTINGS_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "crossfaderDirection", "rightToLeft" } }));
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var> { "in-deck" } } }));
    ASSERT_EQ (midi.getInputs().size(), 1u);
    EXPECT_TRUE (midi.getInputs()[0]->route.crossfaderReversed);
    sentOnceSettled (0);

    dispatch ("MIDI_DECK_SELECTION_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "deck1Enabled", 1 }, { "deck2Enabled", true } }));
    EXPECT_EQ (log.count ({ "MIDI_DECK_SELECTION_SET has invalid payload" }), 1);
    EXPECT_TRUE (sentOfType ("MIDI_DECK_SELECTION").empty());

    dispatch ("MIDI_DECK_SELECTION_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "deck1Enabled", false }, { "deck2Enabled", true } }));
    const auto selections = sentOfType ("MIDI_DECK_SELECTION");
    ASSERT_EQ (selections.size(), 1u);
    EXPECT_FALSE ((bool) selections[0].payload["deck1Enabled"]);
    EXPECT_TRUE ((bool) selections[0].payload["deck2Enabled"]);
}
} // namespace
} // namespace quorvalen::test
