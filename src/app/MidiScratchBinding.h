/*
 * Adapts the `MidiScratchTarget` interface, which the MIDI side calls, to the scratch session
 * controller. The overrides pass their arguments on unchanged and hand back the session's own
 * answer where there is one. The binding keeps nothing but a reference, so the session alone
 * decides what a gesture does.
 */
#pragma once

#include "core/Replies.h"
#include "midi/MidiScratchTarget.h"
#include "scratch/ScratchSessionController.h"
#include "scratch/ScratchSessionMessages.h"

namespace quorvalen
{
/** What a controller's jog, touch, crossfader and play/pause reach: the
    engine's scratch session. Thread: message. */
class MidiScratchBinding final : public MidiScratchTarget
{
public:
    // The session must outlive the binding; `BackendOwners` ensures this by declaring its scratch
    // engine first.
    explicit MidiScratchBinding (ScratchSessionController& scratchSession) : session (scratchSession) {}

    bool hasSession() override { return session.hasSession(); }
    // Acts on the scratch session, whereas the "playPause" entry of the controller table drives
    // the transport.
    bool togglePlayPause() override { return session.toggleFromMidiPlayPause(); }

    bool applyJogTouch (const juce::String& device, int deck, bool touched) override
    {
        return session.applyMidiJogTouch (device, deck, touched);
    }

    bool applyJog (const juce::String& device, int deck, double deltaTurns, double timeMs) override
    {
        return session.applyMidiJog (device, deck, deltaTurns, timeMs);
    }

    void applyCrossfader (const juce::String& device, double position, double rawValue, bool reversed) override
    {
        session.applyMidiCrossfader (device, position, rawValue, reversed);
    }

    void releaseDeck (const juce::String& device, int deck) override { session.releaseMidiDeck (device, deck); }

    void selectDeck (const juce::String& device, int deck, bool crossfaderReversed) override
    {
        session.selectMidiDeck (device, deck, crossfaderReversed);
    }

    void setCrossfaderReversed (const juce::String& device, bool reversed) override
    {
        session.setMidiCrossfaderReversed (device, reversed);
    }

    // Goes through a free function instead of a session method, because the session state is sent
    // over the `replies` the caller supplies.
    void broadcastSessionState (Replies& replies) override { broadcastScratchSessionState (session, replies); }

private:
    ScratchSessionController& session;
};

} // namespace quorvalen
