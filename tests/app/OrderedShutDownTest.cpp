// The owners' part of the backend's ordered shut-down, as the process runs it
// after its message loop: on the app's own owners, with a client connected to
// the bridge and a controller enabled on made-up ports.
#include "midi/MidiMonitorWorld.h"
#include "support/DispatchHarness.h"

namespace quorvalen::test
{
namespace
{
class OrderedShutDown : public DispatchHarness
{
protected:
    OrderedShutDown()
    {
        EXPECT_TRUE (profiles.folder.getChildFile ("test-deck.json").replaceWithText (testDeckProfile));
        ports.inputs = { { "Test Deck", "in-deck" } };
        ports.outputs = { { "Test Deck", "out-deck" } };
        midi.useDevices (ports.makeDevices());
        midi.useProfileFolder (profiles.folder);
    }

    ScopedTemporaryFolder profiles { "quorvalen-shutdown-profiles-" };
    FakeMidiPorts ports;
};

// The controllers' lights go off and their ports close, and nothing they
// still queued reaches a client, however late the device sends.
TEST_F (OrderedShutDown, DarkensAndClosesTheControllersBeforeTheBridgeStops)
{
    dispatch ("MIDI_INPUTS_SET", jsonObject ({ { "identifiers", juce::Array<juce::var> { "in-deck" } } }));
    ASSERT_EQ (midi.getInputs().size(), 1u);
    sentOnceSettled (0);
    ports.takeSent ("out-deck");
    ASSERT_TRUE (ports.deliver ("in-deck", { 0xB2, 21, 127 }));  // queued, not yet drained

    shutDown (bridge);

    EXPECT_FALSE (ports.isInputOpen ("in-deck"));
    EXPECT_FALSE (ports.isOutputOpen ("out-deck"));
    EXPECT_TRUE (midi.getInputs().empty());
    const auto lastFrames = ports.takeSent ("out-deck");
    ASSERT_EQ (lastFrames.size(), 12u);
    for (const auto& frame : lastFrames)
        EXPECT_EQ (frame.back(), 0) << "a light left on";
    EXPECT_TRUE (client.waitForClose (waitMs).has_value());
    for (auto message = client.nextMessage (0); message; message = client.nextMessage (0))
        EXPECT_FALSE (message->type == "MIDI_CONTROL" || message->type == "MIDI_MESSAGE") << message->type;
    EXPECT_FALSE (client.waitFor ("MIDI_CONTROL", 0).has_value());
}

} // namespace
} // namespace quorvalen::test
