/*
 * Drives one MIDI input monitor against fake ports, a clock the tests move by hand, and recorders
 * for outgoing frames, bridge replies and scratch-session calls. Delivered bytes are queued as if
 * a device had sent them, and a tick then turns them into reports, deck toggles and scratch calls,
 * while enabling, selecting decks and updating lights act at once. Reading a recorder also empties
 * it, so each check sees what happened since the previous read, and some reads exist just to
 * discard set-up traffic. Most timing checks depend on where the clock stood at the last flush or
 * move, so reordering steps changes what is due.
 */
#include "midi/MidiMonitorWorld.h"

#include "support/TestLog.h"

namespace quorvalen::test
{
namespace
{
class MidiInputs : public MidiMonitorWorld
{
};

// The comparison is on the exact sequence, so the order of these rows matters. The low half of the
// first byte is the MIDI channel: 0 carries deck 1 and 1 carries deck 2. The deck lights are 127
// rather than 0 because a newly enabled input starts with both decks selected, and the init frame
// comes last.
const Frames offFramesOnEnabling {
    { 0xB0, 60, 0 }, { 0xB1, 60, 0 },                                    // meters
    { 0x90, 36, 0 }, { 0x91, 36, 0 },                                    // play
    { 0x90, 37, 0 }, { 0x91, 37, 0 },                                    // cue
    { 0x90, 50, 0 }, { 0x90, 51, 0 }, { 0x91, 50, 0 }, { 0x91, 51, 0 },  // hot cues
    { 0x90, 40, 127 }, { 0x91, 40, 127 },                                // both decks selected
    { 0xB0, 127, 1 },                                                    // the profile's init frame
};

TEST_F (MidiInputs, EnablingPairsTheOutputSendsItsOffAndInitFramesAndClosingDarkensIt)
{
    TestLog log;
    // Five requests leave two inputs: the repeated one counts once, the keyboard has no matching
    // profile, and the absent one is not among the ports.
    enable ({ "in-deck", "in-pad", "in-keys", "in-absent", "in-deck" });
    ASSERT_EQ (monitor.getInputs().size(), 2u);
    EXPECT_TRUE (ports.isInputOpen ("in-deck"));
    EXPECT_TRUE (ports.isOutputOpen ("out-deck"));  // the exact name, not the other one containing it
    EXPECT_FALSE (ports.isOutputOpen ("out-partial"));
    // Taking the frames here also clears them, so the later check on the same port sees what
    // closing sent and nothing from enabling.
    EXPECT_EQ (ports.takeSent ("out-deck"), offFramesOnEnabling);
    EXPECT_EQ (log.count ({ "enabled 'Test Deck' output=open initFrames=1" }), 1);
    EXPECT_EQ (log.count ({ "enabled 'NoTouch Pad' output=none initFrames=1" }), 1);
    // The init frame is logged even when there is no output to carry it, with a marker that tells
    // the two cases apart.
    EXPECT_EQ (log.count ({ "init frame -> 'NoTouch Pad': 90 00 7f (NO OUTPUT)" }), 1);
    EXPECT_EQ (log.count ({ "init frame -> 'Test Deck': b0 7f 01" }), 1);
    EXPECT_EQ (log.count ({ "ignoring unsupported MIDI input enable request: Keyboard" }), 1);

    enable ({});
    EXPECT_TRUE (monitor.getInputs().empty());
    EXPECT_FALSE (ports.isInputOpen ("in-deck"));
    EXPECT_FALSE (ports.isOutputOpen ("out-deck"));
    // Closing is not a replay of the enabling frames: the deck lights now go to 0, they come
    // before the hot cues, and no init frame follows.
    EXPECT_EQ (ports.takeSent ("out-deck"), (Frames { { 0xB0, 60, 0 }, { 0xB1, 60, 0 }, { 0x90, 36, 0 }, { 0x91, 36, 0 },
                                                      { 0x90, 37, 0 }, { 0x91, 37, 0 }, { 0x90, 40, 0 }, { 0x91, 40, 0 },
                                                      { 0x90, 50, 0 }, { 0x90, 51, 0 }, { 0x91, 50, 0 }, { 0x91, 51, 0 } }));
}

// The backend shuts the monitor down in its ordered shut-down, while JUCE's
// MIDI is still up: every port closes and the lights go off, and no report
// goes to a bridge that is about to stop.
TEST_F (MidiInputs, ShuttingDownDarkensAndClosesEveryInputAndReportsNothingMore)
{
    enable ({ "in-deck", "in-pad" });
    // Left queued on purpose, with no tick before the shutdown, so the tick afterwards would have
    // something to report if the queue were still served.
    deliver ("in-deck", { 0xB2, 21, 127 });
    ports.takeSent ("out-deck");
    replies.take();
    monitor.shutdown();
    EXPECT_TRUE (monitor.getInputs().empty());
    EXPECT_FALSE (ports.isInputOpen ("in-deck"));
    EXPECT_FALSE (ports.isInputOpen ("in-pad"));
    EXPECT_FALSE (ports.isOutputOpen ("out-deck"));
    // Two meters, two play, two cue, two deck and four hot cue lights make 12 frames, the same
    // number as when an input is disabled.
    EXPECT_EQ (ports.takeSent ("out-deck").size(), 12u);
    monitor.tick();
    EXPECT_TRUE (replies.take().empty());
    // The monitor was given the reply recorder as its bridge on enabling and must let go of that
    // pointer, since the bridge may not outlive the shutdown.
    EXPECT_EQ (monitor.getBridge(), nullptr);
}

// One row of the pairing table: the outputs present and the identifier of the one that should open
// for the input named Test Deck. The name becomes part of the test's name, so it must be unique
// and made of letters and digits.
struct PairingCase
{
    const char* name;
    std::vector<MidiPortInfo> outputs;
    const char* opened;  // empty: none
};

// The fixture base is already a googletest fixture, so the parameter comes in through the
// interface class instead of TestWithParam, which would bring in a second test base.
class MidiOutputPairing : public MidiMonitorWorld, public testing::WithParamInterface<PairingCase>
{
};

// A partial match counts in both directions: "Test Deck Out" contains the input's name, and "Deck"
// is contained in it. An exact match ignoring case wins over these, and two partial matches open
// nothing because neither is a better choice.
TEST_P (MidiOutputPairing, OpensTheExactNameOrTheOnlyPartialOne)
{
    // The outputs must be replaced before enabling, because that is when the pairing is made.
    ports.outputs = GetParam().outputs;
    enable ({ "in-deck" });
    const juce::String expected = GetParam().opened;
    // Every output is checked, not just the expected one, so opening an additional port fails the
    // case too.
    for (const auto& output : GetParam().outputs)
        EXPECT_EQ (ports.isOutputOpen (output.identifier), output.identifier == expected) << output.identifier;
}

INSTANTIATE_TEST_SUITE_P (
    Outputs, MidiOutputPairing,
    testing::Values (PairingCase { "ExactIgnoringCase", { { "Other", "o1" }, { "test deck", "o2" } }, "o2" },
                     PairingCase { "OnePartial", { { "Test Deck Out", "o1" } }, "o1" },
                     PairingCase { "NameInsideTheInputs", { { "Deck", "o1" } }, "o1" },
                     PairingCase { "TwoPartials", { { "Test Deck Out", "o1" }, { "Test Deck Lights", "o2" } }, "" },
                     PairingCase { "None", { { "Keyboard", "o1" } }, "" }),
    [] (const testing::TestParamInfo<PairingCase>& info) { return std::string (info.param.name); });

TEST_F (MidiInputs, AnInputThatCannotOpenIsLeftOutAndTheDeviceListSaysWhich)
{
    TestLog log;
    ports.unopenable = { "in-pad" };
    enable ({ "in-deck", "in-pad", "in-keys" });
    EXPECT_EQ (log.count ({ "could not open MIDI input NoTouch Pad" }), 1);

    // No tick follows before the list is built, so the activity time must be taken when the
    // message arrives, not when the queue is drained. This one-byte message has no control meaning
    // and still counts as activity.
    deliver ("in-deck", { 0xFE });
    // The list covers the inputs that are present, whether or not they opened, in port order.
    // Values that do not exist, such as the activity of a silent input or the profile of an
    // unsupported one, are void rather than zero or empty text.
    const auto list = monitor.buildDevicesListPayload()["inputs"];
    ASSERT_EQ (list.size(), 3);
    EXPECT_EQ (list[0]["name"].toString(), "Test Deck");
    EXPECT_EQ (list[0]["manufacturer"].toString(), "Test");
    EXPECT_EQ (list[0]["controllerProfile"].toString(), "MIDI deck");
    EXPECT_TRUE ((bool) list[0]["enabled"]);
    EXPECT_EQ ((double) list[0]["lastActivityMs"], monitor.wallClockMs (nowMs.load()));
    EXPECT_FALSE ((bool) list[1]["enabled"]);
    EXPECT_TRUE (list[1]["lastActivityMs"].isVoid());
    EXPECT_TRUE (list[2]["manufacturer"].isVoid());
    EXPECT_TRUE (list[2]["controllerProfile"].isVoid());
    EXPECT_FALSE ((bool) list[2]["enabled"]);
}

// The ring holds one fewer message than its slots; what does not fit is
// counted on the device thread and reported by the next tick.
TEST_F (MidiInputs, AFullQueueDropsTheNewestMessagesAndTheNextTickCountsThem)
{
    TestLog log;
    enable ({ "in-deck" });
    // With 512 slots the ring takes 511 of the 600 messages and drops 89. The remainder keeps each
    // value within the seven bits of a MIDI data byte.
    for (int i = 0; i < 600; ++i)
        deliver ("in-deck", { 0xB0, 22, i % 128 });
    tickAfter (16);
    const auto controls = sentOfType ("MIDI_CONTROL");
    ASSERT_EQ (controls.size(), 511u);
    // The last message kept has index 510, whose value is 510 % 128 = 126, so about 0.992. Had the
    // newest been kept instead, index 599 would give 87, about 0.685.
    EXPECT_NEAR ((double) controls.back().payload["value"], (510 % 128) / 127.0, 1e-9);  // oldest kept
    EXPECT_EQ (log.count ({ "dropped 89 queued message(s) from Test Deck" }), 1);
    tickAfter (16);
    // The total is still one line after a second tick, so the drop counter is cleared once it has
    // been reported.
    EXPECT_EQ (log.count ({ "dropped " }), 1);
}

TEST_F (MidiInputs, CoalesceCrossfaderJogAndRawReportsAndReportControlsOtherwiseAtOnce)
{
    enable ({ "in-deck" });
    replies.take();
    const auto start = nowMs.load();

    deliver ("in-deck", { 0xB2, 20, 10 });
    deliver ("in-deck", { 0xB2, 20, 20 });
    deliver ("in-deck", { 0xB2, 20, 127 });
    deliver ("in-deck", { 0x90, 50, 1 });  // pad 1
    // 40 ms is longer than the 33 ms between flushes, so the coalesced reports are due in this
    // same tick.
    tickAfter (40);
    auto sent = replies.take();
    std::vector<juce::String> types;
    for (const auto& message : sent)
        types.push_back (message.type);
    // The pad press was delivered last but comes first, because it is reported while the queue is
    // drained and the crossfader waits for the flush that follows. Its three moves become one
    // report with the final position, 127 / 127 = 1.0.
    EXPECT_EQ (types, (std::vector<juce::String> { "MIDI_CONTROL", "MIDI_CONTROL", "MIDI_MESSAGE", "MIDI_DEVICES_LIST" }));
    EXPECT_EQ (sent[0].payload["control"].toString(), "markerJump");
    EXPECT_EQ ((int) sent[0].payload["pad"], 1);
    EXPECT_TRUE ((bool) sent[0].payload["pressed"]);
    EXPECT_EQ (sent[1].payload["control"].toString(), "crossfader");
    EXPECT_DOUBLE_EQ ((double) sent[1].payload["value"], 1.0);
    EXPECT_TRUE (sent[1].payload["deck"].isVoid());
    EXPECT_EQ ((int) sent[2].payload["statusByte"], 0x90);  // the tick's last message

    // Jog movement between two flushes is one report: the sum, at the time of its last move.
    nowMs = start + 100;
    monitor.tick();  // a flush with nothing to send: the next is due 33 ms later
    // Jog bytes are relative around 64: 67 is +3, 66 is +2 and 63 is -1, which add up to the 4.0
    // expected below.
    deliver ("in-deck", { 0xB0, 10, 67 });
    tickAfter (10);
    deliver ("in-deck", { 0xB0, 10, 66 });
    tickAfter (10);
    const auto lastMoveMs = nowMs.load();
    deliver ("in-deck", { 0xB0, 10, 63 });
    deliver ("in-deck", { 0x90, 60 });  // two bytes: reported raw, never decoded
    // The clock is now 21 ms after the last flush, so the movement is still being held. The next
    // step brings it to 53 ms and the flush goes out.
    tickAfter (1);
    EXPECT_TRUE (sentOfType ("MIDI_CONTROL").empty());
    tickAfter (32);
    const auto jog = sentOfType ("MIDI_CONTROL");
    ASSERT_EQ (jog.size(), 1u);
    EXPECT_EQ (jog[0].payload["control"].toString(), "jogScratch");
    EXPECT_EQ (jog[0].payload["kind"].toString(), "relative");
    EXPECT_EQ ((int) jog[0].payload["deck"], 1);
    EXPECT_DOUBLE_EQ ((double) jog[0].payload["value"], 4.0);
    EXPECT_DOUBLE_EQ ((double) jog[0].payload["timestampMs"], monitor.wallClockMs (lastMoveMs));

    // Raw messages: at most one per 250 ms, the last of its tick; the device list keeps going meanwhile.
    nowMs = start + 300;
    // The last raw report went out at start + 40, so at start + 300 the 250 ms have passed. The
    // missing second data byte must appear as void, not as 0.
    deliver ("in-deck", { 0x90, 60 });
    tickAfter (0);
    auto raw = sentOfType ("MIDI_MESSAGE");
    ASSERT_EQ (raw.size(), 1u);
    EXPECT_EQ ((int) raw[0].payload["data1"], 60);
    EXPECT_TRUE (raw[0].payload["data2"].isVoid());
    deliver ("in-deck", { 0xFE });
    tickAfter (100);
    EXPECT_TRUE (sentOfType ("MIDI_MESSAGE").empty());
    // The gap is exactly 250 ms, so this also pins the boundary: a report is due at the limit, not
    // after it.
    nowMs += 150;  // 250 ms after the last report
    deliver ("in-deck", { 0xFE });
    monitor.tick();
    raw = replies.take();
    ASSERT_EQ (raw.size(), 2u);
    EXPECT_EQ (raw[0].type, "MIDI_MESSAGE");
    EXPECT_TRUE (raw[0].payload["data1"].isVoid());
    EXPECT_EQ (raw[1].type, "MIDI_DEVICES_LIST");
}

TEST_F (MidiInputs, DeckSelectionDropsEventsOfDisabledDecksAndLightsWhatIsSelected)
{
    enable ({ "in-deck" });
    nowMs += 3000;  // past the resend window
    ports.takeSent ("out-deck");
    replies.take();

    monitor.setDeckSelection ("in-deck", false, true);
    // Both deck lights are sent although deck 2 did not change, and they go out from the call
    // itself, without a tick.
    EXPECT_EQ (ports.takeSent ("out-deck"), (Frames { { 0x90, 40, 0 }, { 0x91, 40, 127 } }));
    auto selection = sentOfType ("MIDI_DECK_SELECTION");
    ASSERT_EQ (selection.size(), 1u);
    EXPECT_FALSE ((bool) selection[0].payload["deck1Enabled"]);
    EXPECT_TRUE ((bool) selection[0].payload["deck2Enabled"]);

    deliver ("in-deck", { 0xB0, 22, 127 });  // deck 1 gain: dropped
    deliver ("in-deck", { 0xB1, 22, 127 });  // deck 2 gain
    deliver ("in-deck", { 0xB2, 21, 127 });  // no deck: passes while a deck is on
    tickAfter (16);
    auto controls = sentOfType ("MIDI_CONTROL");
    ASSERT_EQ (controls.size(), 2u);
    EXPECT_EQ ((int) controls[0].payload["deck"], 2);
    EXPECT_EQ (controls[1].payload["control"].toString(), "masterVolume");

    monitor.setDeckSelection ("in-deck", false, false);
    // Master volume belongs to no deck and passed a moment ago with deck 2 on. With both decks off
    // it is dropped like the rest.
    deliver ("in-deck", { 0xB2, 21, 0 });
    tickAfter (16);
    EXPECT_TRUE (sentOfType ("MIDI_CONTROL").empty());

    TestLog log;
    // A present input that is not enabled gets a log line, an unknown one is ignored silently, and
    // neither produces a reply.
    monitor.setDeckSelection ("in-pad", true, true);   // present, not enabled
    monitor.setDeckSelection ("in-none", true, true);  // not present
    EXPECT_EQ (log.count ({ "deck selection target is not an enabled input: in-pad" }), 1);
    EXPECT_EQ (log.count ({ "in-none" }), 0);
    EXPECT_TRUE (replies.take().empty());
}

TEST_F (MidiInputs, ADeckToggleTogglesOncePerPressOrClaimsTheDeckInAScratchSession)
{
    enable ({ "in-deck" });
    replies.take();

    // Both presses are drained in one tick. If the second counted, deck 1 would be back on and two
    // selection reports would be sent.
    deliver ("in-deck", { 0x90, 40, 127 });
    deliver ("in-deck", { 0x90, 40, 127 });  // still held: ignored
    tickAfter (16);
    EXPECT_FALSE (monitor.getInputs()[0]->deckSelection.isEnabled (1));
    EXPECT_EQ (sentOfType ("MIDI_DECK_SELECTION").size(), 1u);
    // The release arms the button again, so the next press toggles deck 1 back on.
    deliver ("in-deck", { 0x80, 40, 0 });
    deliver ("in-deck", { 0x90, 40, 127 });
    tickAfter (16);
    EXPECT_TRUE (monitor.getInputs()[0]->deckSelection.isEnabled (1));
    EXPECT_TRUE (sentOfType ("MIDI_CONTROL").empty());  // toggles are not reported as controls

    scratch.session = true;
    scratch.take();
    // Deck 2 is already on, so a plain toggle would switch it off. In a scratch session the press
    // makes it the only selected deck instead, and deck 1 is released after deck 2 has been
    // selected.
    deliver ("in-deck", { 0x91, 40, 127 });
    tickAfter (16);
    EXPECT_FALSE (monitor.getInputs()[0]->deckSelection.isEnabled (1));
    EXPECT_TRUE (monitor.getInputs()[0]->deckSelection.isEnabled (2));
    EXPECT_EQ (scratch.take(), juce::StringArray ({ "select in-deck 2", "release in-deck 1" }));
    const auto sent = replies.take();
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (sent[0].type, "SCRATCH_SESSION_STATE");
    EXPECT_EQ (sent[1].type, "MIDI_DECK_SELECTION");
}

TEST_F (MidiInputs, AJogScratchesOnlyWhileTouchedWhenTheControllerSensesTouch)
{
    scratch.session = true;
    monitor.setCrossfaderReversed ("in-deck", true);  // before enabling: applies from the start
    enable ({ "in-deck" });
    const auto deliveredMs = nowMs.load();
    // Jog bytes count from 64, so 74 is ten ticks forward. The same move is sent once before and
    // once during the touch, and only the second may reach the scratch session.
    deliver ("in-deck", { 0xB0, 10, 74 });  // +10 ticks, not touched
    deliver ("in-deck", { 0x90, 38, 127 });
    deliver ("in-deck", { 0xB0, 10, 74 });
    deliver ("in-deck", { 0x80, 38, 0 });
    deliver ("in-deck", { 0xB2, 20, 127 });
    deliver ("in-deck", { 0x90, 36, 127 });
    tickAfter (16);
    // The calls keep the order of delivery. The jog carries the time it arrived, not the time of
    // the tick 16 ms later, and its ten ticks become 0.1, so one tick is worth 0.01.
    const juce::StringArray expected { "touch in-deck 1 on", "jog in-deck 1 0.1000 @" + juce::String (deliveredMs),
                                       "touch in-deck 1 off", "crossfader in-deck 0.000 1.000 reversed", "togglePlayPause" };
    EXPECT_EQ (scratch.take(), expected);
    // 500 ms is far beyond the 120 ms after which a jog without a touch sensor is let go, so a
    // timed release would show up here.
    tickAfter (500);
    EXPECT_TRUE (scratch.take().isEmpty());  // a touch sensor says when the hand leaves

    // Changing the direction of an enabled input reaches the scratch session at once, without
    // waiting for a tick.
    monitor.setCrossfaderReversed ("in-deck", false);
    EXPECT_EQ (scratch.take(), juce::StringArray ({ "direction in-deck normal" }));
}

TEST_F (MidiInputs, AJogWithoutTouchSensorLetsGoOfItsDeckAfterTheLastAppliedMove)
{
    scratch.session = true;
    enable ({ "in-pad" });
    replies.take();
    deliver ("in-pad", { 0xB0, 10, 65 });
    // The next move comes 100 ms after the first, inside the 120 ms limit, so the deck stays held
    // between them.
    tickAfter (100);
    deliver ("in-pad", { 0xB0, 10, 63 });
    const auto lastMoveMs = nowMs.load();
    tickAfter (100);
    ASSERT_EQ (scratch.take().size(), 2);
    replies.take();
    // The limit runs from the arrival of the last move, not from the tick that applied it: nothing
    // happens at 119 ms and the deck is released at 120 ms. Counting from the tick would release
    // it 100 ms later.
    nowMs = lastMoveMs + 119;
    monitor.tick();
    EXPECT_TRUE (scratch.take().isEmpty());
    nowMs = lastMoveMs + 120;
    monitor.tick();
    EXPECT_EQ (scratch.take(), juce::StringArray ({ "release in-pad 1" }));
    EXPECT_EQ (sentOfType ("SCRATCH_SESSION_STATE").size(), 1u);

    scratch.accepts = false;  // a refused move claims nothing, so nothing is let go
    deliver ("in-pad", { 0xB0, 10, 65 });
    tickAfter (16);
    tickAfter (500);
    // The one call is the refused jog itself. A second entry would be a release of a deck that was
    // never claimed.
    EXPECT_EQ (scratch.take().size(), 1);
}

// Gains, pads and play/pause without a session are the frontend's to act on:
// the monitor reports them, keys in the wire's order and times on the wall
// clock, and hands only the play/pause press to the scratch session (which
// refuses it without one).
TEST_F (MidiInputs, ReportsTheControlsItLeavesToTheFrontendInTheWireForm)
{
    enable ({ "in-deck" });
    replies.take();
    deliver ("in-deck", { 0xB2, 21, 127 });  // master volume, no deck
    deliver ("in-deck", { 0xB1, 22, 0 });    // deck 2's gain
    deliver ("in-deck", { 0x90, 36, 127 });  // play/pause
    deliver ("in-deck", { 0x80, 36, 0 });
    deliver ("in-deck", { 0x91, 51, 127 });  // deck 2's second pad
    tickAfter (16);
    const auto wallMs = (double) juce::Time::currentTimeMillis();

    const auto controls = sentOfType ("MIDI_CONTROL");
    ASSERT_EQ (controls.size(), 5u);
    // The bridge payload's keys are compared in order, so adding or moving one breaks these lists.
    // The deck key is present even for a control without a deck, where its value is void.
    const std::vector<std::string> valued { "deviceIdentifier", "timestampMs", "kind", "control", "deck", "value" };
    const std::vector<std::string> pressed { "deviceIdentifier", "timestampMs", "kind", "control", "deck", "pressed" };
    const std::vector<std::string> padded { "deviceIdentifier", "timestampMs", "kind", "control", "deck", "pad", "pressed" };
    EXPECT_EQ (keysOf (controls[0].payload), valued);
    EXPECT_EQ (keysOf (controls[1].payload), valued);
    EXPECT_EQ (keysOf (controls[2].payload), pressed);
    EXPECT_EQ (keysOf (controls[3].payload), pressed);
    EXPECT_EQ (keysOf (controls[4].payload), padded);

    EXPECT_EQ (controls[0].payload["deviceIdentifier"].toString(), "in-deck");
    EXPECT_EQ (controls[0].payload["kind"].toString(), "absolute");
    EXPECT_EQ (controls[0].payload["control"].toString(), "masterVolume");
    EXPECT_TRUE (controls[0].payload["deck"].isVoid());
    EXPECT_DOUBLE_EQ ((double) controls[0].payload["value"], 1.0);
    EXPECT_EQ (controls[1].payload["control"].toString(), "trackGain");
    EXPECT_EQ ((int) controls[1].payload["deck"], 2);
    EXPECT_DOUBLE_EQ ((double) controls[1].payload["value"], 0.0);
    EXPECT_EQ (controls[2].payload["kind"].toString(), "button");
    EXPECT_EQ (controls[2].payload["control"].toString(), "playPause");
    // The type is checked as well as the value, because a number such as 127 would also convert to
    // true.
    EXPECT_TRUE (controls[2].payload["pressed"].isBool() && (bool) controls[2].payload["pressed"]);
    EXPECT_FALSE ((bool) controls[3].payload["pressed"]);
    EXPECT_EQ (controls[4].payload["control"].toString(), "markerJump");
    EXPECT_EQ ((int) controls[4].payload["pad"], 2);
    for (const auto& control : controls)
    {
        EXPECT_TRUE (control.payload["timestampMs"].isDouble());
        // The real system time is compared with a minute's tolerance. That is loose enough for a
        // slow run and still catches a time taken from the test clock without conversion.
        EXPECT_NEAR ((double) control.payload["timestampMs"], wallMs, 60'000.0) << "not milliseconds since 1970";
    }
    // The play/pause button was pressed and released, and both were reported, but only the press
    // is passed on.
    EXPECT_EQ (scratch.take(), juce::StringArray ({ "togglePlayPause" }));
}

// A device that keeps sending faster than the ticks drain must not keep the
// message thread in one tick: what arrives during a tick waits for the next.
TEST_F (MidiInputs, ATickTakesOnlyWhatWasQueuedWhenItBegan)
{
    scratch.session = true;
    enable ({ "in-deck" });
    int refills = 0;
    // The hook runs inside the tick, on each call to the scratch session, and queues one more
    // press each time.
    scratch.onCall = [this, &refills]
    {
        // The cap lets the test end with a failed count instead of hanging if a tick kept draining
        // what arrives during it.
        if (++refills <= 1000)
            deliver ("in-deck", { 0x90, 36, 127 });  // the device sends again meanwhile
    };
    deliver ("in-deck", { 0x90, 36, 127 });
    // Unlike a deck toggle, a repeated play press without a release counts again. Two presses give
    // two calls, which queue two more for the next tick.
    deliver ("in-deck", { 0x90, 36, 127 });
    tickAfter (16);
    EXPECT_EQ (scratch.take().size(), 2) << "the tick went on with what arrived during it";
    tickAfter (16);
    EXPECT_EQ (scratch.take().size(), 2);
    // The hook refers to a local variable, so it is removed before that variable goes out of
    // scope.
    scratch.onCall = nullptr;
}

//==============================================================================
class MidiFeedback : public MidiMonitorWorld
{
protected:
    // Enabling sends its own frames, which are discarded so that each test starts with the resend
    // window open and an empty record.
    void SetUp() override
    {
        enable ({ "in-deck", "in-pad" });
        ports.takeSent ("out-deck");
    }
};

TEST_F (MidiFeedback, ResendsEverythingForTwoSecondsThenOnlyChanges)
{
    monitor.updatePlayLights (false);
    monitor.updateMarkerLights (false, 0);
    monitor.updateChannelMeters (0.0f, 0.0f, false);
    // These values are the same as those sent on enabling, yet inside the window they go out
    // again: two play lights, two cue lights, four hot cues and two meters.
    EXPECT_EQ (ports.takeSent ("out-deck").size(), 2u + 2u + 4u + 2u);
    // The deck lights have no update call here, so the tick resends them while the window is open.
    tickAfter (16);
    EXPECT_EQ (ports.takeSent ("out-deck"), (Frames { { 0x90, 40, 127 }, { 0x91, 40, 127 } }));

    nowMs += 2000;
    monitor.tick();
    monitor.updatePlayLights (false);
    monitor.updateMarkerLights (false, 0);
    // The levels are not zero, but playback is stopped, so the meters stay at 0 and there is
    // nothing to send.
    monitor.updateChannelMeters (0.5f, 0.5f, false);
    EXPECT_TRUE (ports.takeSent ("out-deck").empty());

    monitor.updatePlayLights (true);
    EXPECT_EQ (ports.takeSent ("out-deck"), (Frames { { 0x90, 36, 127 }, { 0x91, 36, 127 } }));
    // Each deck has two pads in this profile, so twelve markers light just those four frames
    // beside the two cue lights.
    monitor.updateMarkerLights (true, 12);
    EXPECT_EQ (ports.takeSent ("out-deck"), (Frames { { 0x90, 37, 127 }, { 0x91, 37, 127 }, { 0x90, 50, 127 },
                                                      { 0x90, 51, 127 }, { 0x91, 50, 127 }, { 0x91, 51, 127 } }));
    monitor.updateMarkerLights (true, 8);  // the same after clamping
    EXPECT_TRUE (ports.takeSent ("out-deck").empty());
    // Both decks' meters get the same value although the two levels differ. The scale is not
    // linear: 0.5 gives 114, where a straight share of 127 would be about 64.
    monitor.updateChannelMeters (0.5f, 0.1f, true);
    EXPECT_EQ (ports.takeSent ("out-deck"), (Frames { { 0xB0, 60, 114 }, { 0xB1, 60, 114 } }));
    monitor.updateChannelMeters (0.5001f, 0.0f, true);  // the same step
    EXPECT_TRUE (ports.takeSent ("out-deck").empty());
    monitor.updateChannelMeters (0.5f, 0.5f, false);  // stopped: down to 0 once
    monitor.updateChannelMeters (0.9f, 0.9f, false);
    EXPECT_EQ (ports.takeSent ("out-deck"), (Frames { { 0xB0, 60, 0 }, { 0xB1, 60, 0 } }));
}

// The first argument of the marker update drives the cue light and the second the number of lit
// pads. Without a cue light, turning the cue off while the count stays 1 changes nothing on the
// device.
TEST_F (MidiFeedback, AProfileWithoutACueLightStillLightsItsPads)
{
    // The profile asks for one pad light on one channel, so a single frame on note 70 is expected.
    // Its model text differs from the port name in case only.
    ASSERT_TRUE (profiles.folder.getChildFile ("pads.json").replaceWithText (R"({ "name": "Pads Only", "models": ["pads only"],
        "inputs": [{ "action": "playPause", "encoding": "button", "message": "note", "data1": 1, "channels": [0], "decks": [1] }],
        "outputs": [{ "purpose": "hotCueLights", "message": "note", "data1": 70, "count": 1, "channels": [0] }] })"));
    ports.inputs = { { "Pads Only", "in-pads" } };
    ports.outputs = { { "Pads Only", "out-pads" } };
    // The profiles were read when the world enabled its inputs: a fresh monitor reads the folder again.
    MidiInputMonitor fresh { ports.makeDevices(), clock };
    // The folder must be set before enabling, since that is when the profiles are read.
    fresh.useProfileFolder (profiles.folder);
    fresh.setEnabledInputs ({ "in-pads" }, &replies);
    // Moves past the resend window, otherwise the second update would send the pad again and the
    // final check for silence would fail.
    nowMs += 2000;
    ports.takeSent ("out-pads");
    fresh.updateMarkerLights (true, 1);
    EXPECT_EQ (ports.takeSent ("out-pads"), (Frames { { 0x90, 70, 127 } }));
    fresh.updateMarkerLights (false, 1);
    EXPECT_TRUE (ports.takeSent ("out-pads").empty());
}
} // namespace
} // namespace quorvalen::test
