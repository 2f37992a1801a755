/*
 * Sends MIDI requests through the dispatcher as a client would, then checks the replies, the log
 * and the monitor's state. The base fixture puts made-up ports behind the monitor. A test enables
 * an input by request, clears the replies, delivers raw bytes into the port and waits for what the
 * client receives. Fetching settled messages also uses them up, so a later check sees only what
 * came after the earlier one. A second fixture adds a prepared engine, a project with one selected
 * track and the scratch session, to show which of these a control may change.
 */
#include "engine/scratch/ScratchTestBuffers.h"
#include "engine/transport/Transport.h"
#include "midi/MidiMonitorWorld.h"
#include "project/ProjectState.h"
#include "scratch/ScratchSessionController.h"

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
        // The profile has to be on disk before the monitor is pointed at the folder below. EXPECT
        // is used because a fatal ASSERT contains a return statement that a constructor cannot
        // compile.
        EXPECT_TRUE (profiles.folder.getChildFile ("test-deck.json").replaceWithText (testDeckProfile));
        // The deck has an input and an output under one name but different identifiers, while the
        // keyboard has an input only. The tests rely on this difference: naming the keyboard does
        // not enable it.
        ports.inputs = { { "Test Deck", "in-deck" }, { "Keyboard", "in-keys" } };
        ports.outputs = { { "Test Deck", "out-deck" } };
        midi.useDevices (ports.makeDevices());
        midi.useProfileFolder (profiles.folder);
    }

    // The ports and the profile folder are members of this class, so they are destroyed before the
    // base part that holds the monitor. Shutting the monitor down here lets it close its ports
    // while they still exist.
    ~MidiRequests() override { midi.shutdown(); }

    // Takes one settled batch and keeps the messages of one type. The others in the batch are
    // dropped, so a second call for a different type cannot find them.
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
    EXPECT_EQ (log.count ({ "recv MIDI_DEVICES_REQUEST" }), 1);
    auto lists = sentOfType ("MIDI_DEVICES_LIST");
    ASSERT_EQ (lists.size(), 1u);
    ASSERT_EQ (lists[0].payload["inputs"].size(), 2);
    EXPECT_EQ (lists[0].payload["inputs"][0]["manufacturer"].toString(), "Test");
    EXPECT_EQ (log.count ({ "enumerated 2 MIDI input device(s)" }), 1);

    // A single string in place of an array is refused as a whole: the log says so, and no device
    // list goes back.
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", "in-deck" } }));
    EXPECT_EQ (log.count ({ "MIDI_INPUTS_SET missing identifiers array" }), 1);
    EXPECT_TRUE (sentOfType ("MIDI_DEVICES_LIST").empty());

    // One usable name among a duplicate, an empty string, a number, a keyboard and an absent
    // device. The bad entries do not spoil the request: six entries end as exactly one open input,
    // in-deck.
    juce::Array<juce::var> identifiers { "in-deck", "in-deck", "", 5, "in-keys", "in-gone" };
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", identifiers } }));
    lists = sentOfType ("MIDI_DEVICES_LIST");
    ASSERT_EQ (lists.size(), 1u);
    EXPECT_TRUE ((bool) lists[0].payload["inputs"][0]["enabled"]);
    EXPECT_FALSE ((bool) lists[0].payload["inputs"][1]["enabled"]);
    EXPECT_EQ (midi.getInputs().size(), 1u);
    // The request named inputs only, yet the deck's output is open too, under its own identifier.
    EXPECT_TRUE (ports.isOutputOpen ("out-deck"));

    // An empty array is a valid request, unlike a missing one: it disables the inputs and still
    // gets a list in reply.
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var>() } }));
    lists = sentOfType ("MIDI_DEVICES_LIST");
    ASSERT_EQ (lists.size(), 1u);
    EXPECT_FALSE ((bool) lists[0].payload["inputs"][0]["enabled"]);
    EXPECT_FALSE (ports.isInputOpen ("in-deck"));
}

TEST_F (MidiRequests, ReportAControllersControlsAndMessagesToTheFrontend)
{
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var> { "in-deck" } } }));
    // Clears the reply to the enabling request, so that it does not mix with the reports of the
    // delivered bytes.
    sentOnceSettled (0);
    // A note-on on channel 1, note 50, velocity 100. It must come back twice: as the control the
    // profile maps it to, markerJump on pad 1, and as raw bytes with status 0x90 and velocity 100
    // in data2.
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
    // Direction names are case-sensitive: this one differs from the accepted name below only in
    // its first letter.
    dispatch ("MIDI_SCRATCH_SETTINGS_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "crossfaderDirection", "RightToLeft" } }));
    EXPECT_EQ (log.count ({ "MIDI_SCRATCH_SETTINGS_SET has invalid payload" }), 1);
    // The direction is set while the input is still disabled, and the route must pick it up when
    // the input is enabled afterwards.
    dispatch ("MIDI_SCRATCH_SETTINGS_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "crossfaderDirection", "rightToLeft" } }));
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var> { "in-deck" } } }));
    ASSERT_EQ (midi.getInputs().size(), 1u);
    EXPECT_TRUE (midi.getInputs()[0]->route.crossfaderReversed);
    sentOnceSettled (0);

    // The number 1 does not pass for true. One wrong type refuses the whole payload, so the valid
    // deck2Enabled is not applied on its own and no selection is sent.
    dispatch ("MIDI_DECK_SELECTION_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "deck1Enabled", 1 }, { "deck2Enabled", true } }));
    EXPECT_EQ (log.count ({ "MIDI_DECK_SELECTION_SET has invalid payload" }), 1);
    EXPECT_TRUE (sentOfType ("MIDI_DECK_SELECTION").empty());

    dispatch ("MIDI_DECK_SELECTION_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "deck1Enabled", false }, { "deck2Enabled", true } }));
    const auto selections = sentOfType ("MIDI_DECK_SELECTION");
    ASSERT_EQ (selections.size(), 1u);
    EXPECT_FALSE ((bool) selections[0].payload["deck1Enabled"]);
    EXPECT_TRUE ((bool) selections[0].payload["deck2Enabled"]);
}

// A direction is kept for a device there is, so it holds when the device is
// enabled later; a client's made-up identifiers are not kept for the run.
TEST_F (MidiRequests, KeepACrossfaderDirectionOnlyForADevicePresent)
{
    TestLog log;
    dispatch ("MIDI_SCRATCH_SETTINGS_SET", jsonObject ({ { "deviceIdentifier", "in-gone" }, { "crossfaderDirection", "rightToLeft" } }));
    EXPECT_EQ (log.count ({ "ignoring the crossfader direction of an absent MIDI input: in-gone" }), 1);

    // The device appears under that identifier: it was not kept.
    ports.inputs.push_back ({ "Test Deck", "in-gone" });
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var> { "in-gone" } } }));
    ASSERT_EQ (midi.getInputs().size(), 1u);
    EXPECT_FALSE (midi.getInputs()[0]->route.crossfaderReversed);

    // Both requests are for a present device that is not enabled yet. If the first one won, the
    // route would come up reversed.
    dispatch ("MIDI_SCRATCH_SETTINGS_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "crossfaderDirection", "rightToLeft" } }));
    dispatch ("MIDI_SCRATCH_SETTINGS_SET", jsonObject ({ { "deviceIdentifier", "in-deck" }, { "crossfaderDirection", "leftToRight" } }));
    // The list replaces the earlier one, so in-gone drops out and the single input left at index 0
    // is in-deck.
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var> { "in-deck" } } }));
    ASSERT_EQ (midi.getInputs().size(), 1u);
    EXPECT_FALSE (midi.getInputs()[0]->route.crossfaderReversed) << "the later direction holds";
}

/** The owners with their output prepared offline, so the transport has a
    rate to play at, and a selected track: what a controller's play/pause,
    master volume and gain would change if the backend acted on them. */
class MidiControlsOnTheOwners : public MidiRequests
{
protected:
    // The base constructor has already set up the ports. The graph is initialised before the
    // output is prepared with blocks of 480 samples at 48 kHz, as no audio device does it here.
    MidiControlsOnTheOwners()
    {
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (480, 48000.0);
        EXPECT_TRUE (project.addTrack ("t1", 0));
        project.setViewSelectedTrack ("t1");
        // Clears what the set-up may have recorded, so that canUndo() in a test speaks only of
        // what a control did.
        project.clearUndoHistory();
    }

    // The monitor stops first, so that no control can reach a transport or engine already shut
    // down. The base destructor calls midi.shutdown() again, so that call has to tolerate being
    // repeated.
    ~MidiControlsOnTheOwners() override
    {
        midi.shutdown();
        transport.shutdown();
        engine.shutdown();
    }

    // A failed ASSERT in here leaves only this helper, not the calling test. The last call clears
    // the replies, so that the test starts with nothing pending.
    void enableTheDeck()
    {
        dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var> { "in-deck" } } }));
        ASSERT_EQ (midi.getInputs().size(), 1u);
        sentOnceSettled (0);
    }

    /** The next `count` "MIDI_CONTROL" messages the client received. */
    std::vector<juce::var> receiveControls (size_t count)
    {
        std::vector<juce::var> controls;
        while (controls.size() < count)
        {
            // Each control gets its own wait of up to waitMs, and the first timeout ends the loop
            // with a shorter result. The EXPECT below does not stop the test, so callers check the
            // size again before they index.
            const auto control = client.waitFor ("MIDI_CONTROL", waitMs);
            if (! control)
                break;
            controls.push_back (*control);
        }
        EXPECT_EQ (controls.size(), count) << "the monitor's timer reported too few controls";
        return controls;
    }
};

// Master volume, a track's gain and play/pause without a session are the
// frontend's to act on: the backend reports them and changes nothing, so the
// frontend's own change is the only one.
TEST_F (MidiControlsOnTheOwners, AControlLeftToTheFrontendChangesNeitherTransportNorDocument)
{
    enableTheDeck();
    // A ValueTree handle shares its data with the live document, so comparing against a plain
    // handle would never show a change. The deep copy is what makes the later comparison mean
    // something.
    const auto document = project.getTree().createCopy();
    const auto engineVolume = engine.getMasterVolume();

    ASSERT_TRUE (ports.deliver ("in-deck", { 0xB2, 21, 40 }));   // master volume
    ASSERT_TRUE (ports.deliver ("in-deck", { 0xB0, 22, 100 }));  // deck 1's gain, the selected track's
    ASSERT_TRUE (ports.deliver ("in-deck", { 0x90, 36, 127 }));  // play/pause
    const auto controls = receiveControls (3);
    ASSERT_EQ (controls.size(), 3u);

    // Compared as a vector, so the order of the keys counts as well as their names.
    const std::vector<std::string> valued { "deviceIdentifier", "timestampMs", "kind", "control", "deck", "value" };
    EXPECT_EQ (keysOf (controls[0]), valued);
    EXPECT_EQ (controls[0]["control"].toString(), "masterVolume");
    EXPECT_EQ (controls[0]["kind"].toString(), "absolute");
    // Master volume belongs to no deck: the key stays in the message with a void value instead of
    // being left out.
    EXPECT_TRUE (controls[0]["deck"].isVoid());
    // The 7-bit controller value is scaled by 127, so 40 arrives as about 0.315.
    EXPECT_NEAR ((double) controls[0]["value"], 40.0 / 127.0, 1e-9);
    EXPECT_EQ (keysOf (controls[1]), valued);
    EXPECT_EQ (controls[1]["control"].toString(), "trackGain");
    EXPECT_EQ ((int) controls[1]["deck"], 1);
    // A button carries pressed where an absolute control carries value.
    EXPECT_EQ (keysOf (controls[2]), (std::vector<std::string> { "deviceIdentifier", "timestampMs", "kind", "control", "deck", "pressed" }));
    EXPECT_EQ (controls[2]["control"].toString(), "playPause");
    EXPECT_EQ (controls[2]["kind"].toString(), "button");
    EXPECT_TRUE ((bool) controls[2]["pressed"]);

    EXPECT_FALSE (transport.isPlaying());
    EXPECT_FALSE (engine.isPlaying());
    EXPECT_EQ (engine.getMasterVolume(), engineVolume);
    EXPECT_TRUE (project.getTree().isEquivalentTo (document)) << "the document changed";
    EXPECT_FALSE (project.canUndo());
    // A message of another family here would mean that the backend acted on a control besides
    // reporting it.
    for (const auto& message : sentOnceSettled (0))
        EXPECT_TRUE (message.type.startsWith ("MIDI_")) << message.type << " followed a control the frontend acts on";
}

// With a session open, play/pause arms it (and disarms it again), and the
// session's state goes out at once, keys in the wire's order.
TEST_F (MidiControlsOnTheOwners, APlayPauseArmsAnOpenSessionAndSendsItsStateInTheWireForm)
{
    enableTheDeck();
    auto& session = scratch.getSession();
    const auto sessionId = session.openSession ("clip-1");
    // The session is given four seconds of sine at 48 kHz as its finished preparation, which
    // brings it to the ready status checked below.
    ASSERT_TRUE (session.completePreparation (sessionId, sineBuffer (48000 * 4, 48000.0), 48000.0));

    // The same button as in the test before. The open session is the only difference, and it now
    // takes the press.
    ASSERT_TRUE (ports.deliver ("in-deck", { 0x90, 36, 127 }));
    const auto armed = client.waitFor ("SCRATCH_SESSION_STATE", waitMs);
    ASSERT_TRUE (armed.has_value());
    EXPECT_EQ (keysOf (*armed),
               (std::vector<std::string> { "protocolVersion", "sessionId", "clipId", "status", "preparationProgress", "positionUs",
                                    "durationUs", "platterTurns", "playbackRate", "crossfader", "crossfaderReversed",
                                    "ownerDeviceIdentifier", "selectedDeck", "ownerDeck", "touched", "armed",
                                    "backingStatus", "backingDurationUs", "backingPositionUs", "backingLoop", "backingGain",
                                    "scratchMonitorGain", "replaying", "replayPositionNormalized" }));
    EXPECT_EQ ((int) (*armed)["protocolVersion"], 1);
    EXPECT_EQ ((*armed)["sessionId"].toString(), sessionId);
    EXPECT_EQ ((*armed)["clipId"].toString(), "clip-1");
    EXPECT_EQ ((*armed)["status"].toString(), "ready");
    // No device owns the session yet. The key is still sent, with a void value.
    EXPECT_TRUE ((*armed)["ownerDeviceIdentifier"].isVoid());
    // The type is checked before the value, because a number 1 would also convert to true and hide
    // a change in the wire form.
    EXPECT_TRUE ((*armed)["armed"].isBool() && (bool) (*armed)["armed"]);
    EXPECT_TRUE ((*armed)["touched"].isBool() && ! (bool) (*armed)["touched"]);

    // The note-off releases the button, and the second note-on is a new press that toggles armed
    // back. The first state received after this is the one checked, so a state sent on release
    // with armed still true would fail the test.
    ASSERT_TRUE (ports.deliver ("in-deck", { 0x80, 36, 0 }));
    ASSERT_TRUE (ports.deliver ("in-deck", { 0x90, 36, 127 }));
    const auto disarmed = client.waitFor ("SCRATCH_SESSION_STATE", waitMs);
    ASSERT_TRUE (disarmed.has_value());
    EXPECT_FALSE ((bool) (*disarmed)["armed"]);
    EXPECT_FALSE (transport.isPlaying()) << "the session's play/pause is not the transport's";
}
} // namespace
} // namespace quorvalen::test
