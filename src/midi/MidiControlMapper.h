#pragma once

#include "midi/MidiControllerProfile.h"

#include <array>
#include <optional>

namespace quorvalen
{

enum class MidiControlKind : int
{
    button, relative, absolute,
};

/** Empty for a value outside the enumeration. */
juce::String midiControlKindName (MidiControlKind kind);

/** One decoded control gesture. */
struct MidiControlEvent
{
    MidiControl control = MidiControl::playPause;
    MidiControlKind kind = MidiControlKind::button;
    int deck = 0;        // 1 or 2; 0 for a control of no deck
    double value = 0.0;  // button: 1 pressed, 0 released; relative: signed ticks; absolute: 0..1
    int pad = 0;         // 1..8 for a pad; 0 otherwise
};

/** One outgoing three-byte message; status 0 means none. */
struct MidiFeedbackFrame
{
    int status = 0;
    int data1 = 0;
    int data2 = 0;
};

using DeckFrames = std::array<MidiFeedbackFrame, deckCount>;           // deck 1, deck 2
using PadFrames = std::array<MidiFeedbackFrame, deckCount * maxPads>;  // deck 1 pads 1..8, then deck 2's

/** The meter step (0..127) for a linear peak: -60 dB and below is 0, full scale 127. */
int meterLevelForPeak (float peak);

/** Which decks a controller drives. Thread: message. */
class MidiDeckSelection
{
public:
    bool isEnabled (int deck) const noexcept;
    void setEnabled (int deck, bool enabled) noexcept;
    void toggle (int deck) noexcept;
    /** This deck on, the other off. */
    void selectOnly (int deck) noexcept;
    /** A deck toggle always passes; a deck's event when that deck is on; an
        event of no deck while either is. */
    bool admits (const MidiControlEvent& event) const noexcept;

private:
    std::array<bool, deckCount> enabled { true, true };
};

/** Turns one controller's messages into control events and its lights and
    meters into frames, after its profile. Holds what the messages leave
    behind: shift and touch held, the high halves of 14-bit values. Thread:
    whichever single thread decodes (the message thread). */
class MidiControlMapper
{
public:
    /** Without a profile every decode gives nothing and every frame is none. */
    explicit MidiControlMapper (const MidiControllerProfile* profile);

    /** Absent data bytes are -1: such a message never decodes. */
    std::optional<MidiControlEvent> decode (int status, int data1, int data2);

    const MidiControllerProfile* getProfile() const noexcept { return profile; }
    bool hasJogTouchControl() const;
    /** The profile's, or 512 without one. */
    int scratchTicksPerTurn() const;

    DeckFrames playLightFrames (bool on) const;
    DeckFrames cueLightFrames (bool on) const;
    DeckFrames deckSelectionLightFrames (bool deck1On, bool deck2On) const;
    DeckFrames channelMeterFrames (float peakLeft, float peakRight) const;
    /** The first `litCount` pads of each deck lit (clamped to 0..8), the rest dark. */
    PadFrames hotCueLightFrames (int litCount) const;

private:
    static constexpr int fourteenBitSlots = 16 * 32;  // channel x high-part controller

    const MidiInputMapping* findMapping (int status, int data1, int& deck) const;
    std::optional<MidiControlEvent> decodeFourteenBit (const MidiInputMapping& mapping, int channel, int deck, int data1,
                                                       int data2);
    bool shiftInEffect (int deck) const noexcept;
    bool touchInEffect (int deck) const noexcept;
    DeckFrames deckFrames (MidiOutputPurpose purpose, int deck1Value, int deck2Value, bool useOnOff) const;

    const MidiControllerProfile* profile;
    std::array<bool, deckCount> shiftHeld {};
    std::array<bool, deckCount> jogTouched {};
    std::array<int, fourteenBitSlots> highPart {};
    std::array<bool, fourteenBitSlots> highPending {};
    std::array<int, fourteenBitSlots> lastValue {};
    std::array<bool, fourteenBitSlots> hasLastValue {};
};

} // namespace quorvalen
