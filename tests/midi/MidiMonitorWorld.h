/*
 * Runs the MIDI input monitor in tests without hardware: made-up ports, two controller profiles
 * written as JSON to a temporary folder, a clock that the test moves and a scratch session that
 * writes down what it is asked. A test enables inputs, delivers raw bytes to one of them, then
 * steps the clock and runs a tick. The outcome is read back from the recorded session calls and
 * the recorded replies. A derived fixture may set its own scratch target in place of the recorder,
 * and has to withdraw it before that target is destroyed, because the monitor outlives the derived
 * members.
 */
#pragma once

#include "core/Replies.h"
#include "midi/MidiInputMonitor.h"
#include "midi/MidiScratchTarget.h"
#include "support/FakeMidiPorts.h"
#include "support/Json.h"
#include "support/ManualClock.h"
#include "support/RecordingReplies.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

namespace quorvalen::test
{

/** Two test controllers: "Test Deck" (touch-sensitive jog, every light) and
    "NoTouch Pad" (a jog without touch sensor, no outputs). */
inline const char* testDeckProfile = R"({
  "name": "Test Deck", "models": ["test deck"],
  "inputs": [
    { "action": "playPause", "encoding": "button", "message": "note", "data1": 36, "channels": [0, 1], "decks": [1, 2] },
    { "action": "jogTouch", "encoding": "button", "message": "note", "data1": 38, "channels": [0, 1], "decks": [1, 2] },
    { "action": "deckToggle", "encoding": "button", "message": "note", "data1": 40, "channels": [0, 1], "decks": [1, 2] },
    { "action": "jogScratch", "encoding": "relative", "message": "cc", "data1": 10, "channels": [0, 1], "decks": [1, 2] },
    { "action": "crossfader", "encoding": "absolute7", "message": "cc", "data1": 20, "channels": [2], "decks": [0] },
    { "action": "masterVolume", "encoding": "absolute7", "message": "cc", "data1": 21, "channels": [2], "decks": [0] },
    { "action": "trackGain", "encoding": "absolute7", "message": "cc", "data1": 22, "channels": [0, 1], "decks": [1, 2] },
    { "action": "markerJump", "encoding": "padRange", "message": "note", "data1": 50, "count": 2, "padOffset": 1, "channels": [0, 1], "decks": [1, 2] }
  ],
  "outputs": [
    { "purpose": "channelMeter", "message": "cc", "data1": 60, "channels": [0, 1] },
    { "purpose": "playLight", "message": "note", "data1": 36, "channels": [0, 1] },
    { "purpose": "cueLight", "message": "note", "data1": 37, "channels": [0, 1] },
    { "purpose": "hotCueLights", "message": "note", "data1": 50, "count": 2, "channels": [0, 1] },
    { "purpose": "deckSelectionLight", "message": "note", "data1": 40, "channels": [0, 1] }
  ],
  "init": [[176, 127, 1]],
  "scratchTicksPerTurn": 100
})";

// Unlike the deck's profile, this one gives no scratchTicksPerTurn and serves a single channel and
// deck; it still has an init message although its outputs are empty.
inline const char* noTouchProfile = R"({
  "name": "NoTouch Pad", "models": ["notouch"],
  "inputs": [
    { "action": "jogScratch", "encoding": "relative", "message": "cc", "data1": 10, "channels": [0], "decks": [1] },
    { "action": "deckToggle", "encoding": "button", "message": "note", "data1": 40, "channels": [0], "decks": [1] }
  ],
  "outputs": [],
  "init": [[144, 0, 127]]
})";

/** Records what the monitor asks of the scratch session. */
class ScratchCalls final : public MidiScratchTarget
{
public:
    bool session = false;
    bool accepts = true;  // what the changing calls answer
    juce::StringArray calls;
    std::function<void()> onCall;  // runs inside every call, as the session would

    // Answers from the flag without recording, so the monitor's questions do not show up among the
    // calls a test compares.
    bool hasSession() override { return session; }
    bool togglePlayPause() override { return note ("togglePlayPause"); }
    bool applyJogTouch (const juce::String& device, int deck, bool touched) override
    {
        return note ("touch " + device + " " + juce::String (deck) + " " + (touched ? "on" : "off"));
    }
    bool applyJog (const juce::String& device, int deck, double deltaTurns, double timeMs) override
    {
        // The turns are written with four decimals, trailing zeros included: 5 ticks at the Test
        // Deck's 100 ticks a turn are 0.05 turns and read "0.0500".
        return note ("jog " + device + " " + juce::String (deck) + " " + juce::String (deltaTurns, 4) + " @" + juce::String (timeMs, 0));
    }
    void applyCrossfader (const juce::String& device, double position, double rawValue, bool reversed) override
    {
        note ("crossfader " + device + " " + juce::String (position, 3) + " " + juce::String (rawValue, 3) + (reversed ? " reversed" : ""));
    }
    void releaseDeck (const juce::String& device, int deck) override { note ("release " + device + " " + juce::String (deck)); }
    void selectDeck (const juce::String& device, int deck, bool reversed) override
    {
        note ("select " + device + " " + juce::String (deck) + (reversed ? " reversed" : ""));
    }
    void setCrossfaderReversed (const juce::String& device, bool reversed) override
    {
        note ("direction " + device + (reversed ? " reversed" : " normal"));
    }
    void broadcastSessionState (Replies& replies) override
    {
        // Goes out through the replies instead of the call list, with an empty object as payload:
        // a test can see that the state was sent, not what it held.
        replies.broadcast ("SCRATCH_SESSION_STATE", juce::var (new juce::DynamicObject()));
    }

    // Hands over the calls since the last take and leaves the list empty, so each check sees only
    // its own step.
    juce::StringArray take() { return std::exchange (calls, {}); }

private:
    bool note (const juce::String& call)
    {
        // The call is recorded before the callback runs, so the callback already finds it in the
        // list.
        calls.add (call);
        if (onCall)
            onCall();
        // Read after the callback, which may therefore still change the answer to this very call.
        // The void calls above drop it.
        return accepts;
    }
};

/** The test's clock read and moved in milliseconds; it is only ever moved forward. */
class MillisecondHand
{
public:
    explicit MillisecondHand (ManualClock& clockToMove) : clock (clockToMove) {}
    // Cuts off the part below a millisecond: 5400 us reads as 5.
    std::int64_t load() const { return clock.nowUs() / 1000; }
    operator std::int64_t() const { return load(); }
    void operator+= (std::int64_t stepMs) { clock.advanceUs (stepMs * 1000); }
    void operator= (std::int64_t timeMs)
    {
        EXPECT_GE (timeMs, load()) << "the clock never goes back";
        // The step is counted from the truncated reading, so a part below a millisecond survives:
        // from 5400 us, setting 7 adds 2000 us and gives 7400 us, which reads as 7.
        clock.advanceUs ((timeMs - load()) * 1000);
    }

private:
    ManualClock& clock;
};

/** A monitor over made-up ports and profiles, a clock the test steps and a
    recorded scratch session. */
class MidiMonitorWorld : public testing::Test
{
protected:
    MidiMonitorWorld()
    {
        EXPECT_TRUE (profiles.folder.getChildFile ("test-deck.json").replaceWithText (testDeckProfile));
        EXPECT_TRUE (profiles.folder.getChildFile ("notouch.json").replaceWithText (noTouchProfile));
        // The keyboard's name contains neither profile's model text.
        ports.inputs = { { "Test Deck", "in-deck" }, { "NoTouch Pad", "in-pad" }, { "Keyboard", "in-keys" } };
        // The first name only begins with the input's name, while the second equals it except for
        // case; the partial one is listed first, so taking the first likeness would pick the wrong
        // port.
        ports.outputs = { { "Test Deck MIDI 2", "out-partial" }, { "TEST DECK", "out-deck" } };
        monitor.useDevices (ports.makeDevices());
        monitor.useProfileFolder (profiles.folder);
        monitor.setScratchTarget (&scratch);
    }

    void enable (juce::StringArray identifiers) { monitor.setEnabledInputs (identifiers, &replies); }

    void deliver (const juce::String& identifier, std::initializer_list<int> bytes)
    {
        // The input has to be open already, so a test calls enable() first; otherwise the test
        // fails here.
        EXPECT_TRUE (ports.deliver (identifier, bytes)) << identifier << " is not open";
    }

    /** Steps the clock, then runs one monitor tick. */
    void tickAfter (std::int64_t ms)
    {
        // The clock moves before the tick, so a message delivered before this call keeps its
        // earlier time stamp.
        nowMs += ms;
        monitor.tick();
    }

    std::vector<Sent> sentOfType (const juce::String& type)
    {
        std::vector<Sent> matching;
        // Messages of other types in the same take are dropped, so a test that needs two types
        // from one step has to take the replies itself.
        for (auto& sent : replies.take())
            if (sent.type == type)
                matching.push_back (sent);
        return matching;
    }

    // Members are destroyed in reverse order: JUCE is declared first to outlast the rest, and the
    // monitor last so that it goes before the clock, ports and recorder it was given.
    juce::ScopedJuceInitialiser_GUI juce;
    ScopedTemporaryFolder profiles { "quorvalen-midi-monitor-" };
    FakeMidiPorts ports;
    RecordingReplies replies;
    ScratchCalls scratch;
    ManualClock clock;
    MillisecondHand nowMs { clock };
    MidiInputMonitor monitor { nullptr, clock };
};

using Frames = std::vector<std::vector<int>>;


} // namespace quorvalen::test
