#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class Replies;

/** The scratch session as a controller drives it: a jog scratches, its touch
    sensor holds the platter, the crossfader sets the scratch gain, play/pause
    arms or ends a recording. The session decides who holds the platter; the
    monitor only asks. A device is named by its identifier. The app hands the
    monitor one bound to the engine's scratch session; tests their own.
    Thread: message. */
class MidiScratchTarget
{
public:
    virtual ~MidiScratchTarget() = default;

    virtual bool hasSession() = 0;
    /** True when the session changed. */
    virtual bool togglePlayPause() = 0;
    /** True when the session changed. */
    virtual bool applyJogTouch (const juce::String& device, int deck, bool touched) = 0;
    /** `deltaTurns` of the platter at `timeMs` (the monitor's clock); true when applied. */
    virtual bool applyJog (const juce::String& device, int deck, double deltaTurns, double timeMs) = 0;
    /** `position` with the direction applied; `rawValue` as the hardware reports it. */
    virtual void applyCrossfader (const juce::String& device, double position, double rawValue, bool reversed) = 0;
    /** Lets go of the deck when this device holds it. */
    virtual void releaseDeck (const juce::String& device, int deck) = 0;
    virtual void selectDeck (const juce::String& device, int deck, bool crossfaderReversed) = 0;
    virtual void setCrossfaderReversed (const juce::String& device, bool reversed) = 0;
    /** Sends the session's state there while a session is open, a finished
        recording's "SCRATCH_PATTERN_RECORDED" first. */
    virtual void broadcastSessionState (Replies& replies) = 0;
};

} // namespace quorvalen
