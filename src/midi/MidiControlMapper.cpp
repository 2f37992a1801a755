/*
 * Translates raw MIDI messages into deck control events, and light and meter states back into MIDI
 * messages, both by looking them up in a controller profile. An incoming message enters through
 * decode: findMapping picks the mapping and deck, the mapping's encoding decides how the data byte
 * is read, and 14-bit pairs go on to decodeFourteenBit. Shift, touch and 14-bit halves are
 * remembered between calls, so messages must be decoded in the order they arrive. The frame
 * builders only read the profile and leave status 0 where it has no output. MidiDeckSelection
 * stands apart and decides which events pass, by deck.
 */
#include "midi/MidiControlMapper.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
// Two 7-bit halves give 128 × 128 = 16384 steps, so 16383 is the largest value, and a jump of more
// than 8192 counts as a wrap.
constexpr int fourteenBitRange = 16384;
constexpr int fourteenBitHalf = 8192;
constexpr int fourteenBitMaximum = fourteenBitRange - 1;
constexpr float meterFloorDb = -60.0f;
constexpr int maxDataByte = 127;

bool isNoteOff (int status) noexcept { return (status & 0xF0) == 0x80; }
bool isNoteOn (int status) noexcept { return (status & 0xF0) == 0x90; }
bool isDeck (int deck) noexcept { return deck == 1 || deck == 2; }

// A note mapping takes note-offs as well as note-ons, because a release may arrive as either. The
// channel in the low four bits is masked off here; findMapping compares it.
bool statusMatches (const MidiInputMapping& mapping, int status) noexcept
{
    if (mapping.statusBase == noteStatusBase)
        return isNoteOff (status) || isNoteOn (status);
    return (status & 0xF0) == controlChangeStatusBase;
}
} // namespace

juce::String midiControlKindName (MidiControlKind kind)
{
    switch (kind)
    {
        case MidiControlKind::button: return "button";
        case MidiControlKind::relative: return "relative";
        case MidiControlKind::absolute: return "absolute";
    }
    return {};
}

// Maps decibels linearly onto the steps. A peak of 0.1 is -20 dB, so (-20 + 60) / 60 = 0.667,
// times 127 is 84.7, giving 85. Peaks above 1 count as 1. Zero, negative and NaN peaks take the
// floor and give 0, which keeps log10 away from them; the negated comparison is what catches NaN.
int meterLevelForPeak (float peak)
{
    const auto limited = std::min (peak, 1.0f);
    const auto db = peak < 0.0f || ! (limited > 0.0f) ? meterFloorDb : 20.0f * std::log10 (limited);
    const auto unit = juce::jlimit (0.0f, 1.0f, (db - meterFloorDb) / -meterFloorDb);
    return (int) std::nearbyint (unit * (float) maxDataByte);  // ties to even, the default rounding mode
}

//==============================================================================
bool MidiDeckSelection::isEnabled (int deck) const noexcept
{
    return isDeck (deck) && enabled[(size_t) deck - 1];
}

void MidiDeckSelection::setEnabled (int deck, bool on) noexcept
{
    if (isDeck (deck))
        enabled[(size_t) deck - 1] = on;
}

void MidiDeckSelection::toggle (int deck) noexcept
{
    setEnabled (deck, ! isEnabled (deck));
}

void MidiDeckSelection::selectOnly (int deck) noexcept
{
    if (! isDeck (deck))
        return;
    setEnabled (deck, true);
    // With decks numbered 1 and 2, 3 - deck is the other one.
    setEnabled (3 - deck, false);
}

bool MidiDeckSelection::admits (const MidiControlEvent& event) const noexcept
{
    if (event.control == MidiControl::deckToggle)
        return true;
    if (isDeck (event.deck))
        return isEnabled (event.deck);
    return enabled[0] || enabled[1];
}

//==============================================================================
MidiControlMapper::MidiControlMapper (const MidiControllerProfile* profileToUse) : profile (profileToUse) {}

bool MidiControlMapper::hasJogTouchControl() const
{
    return profile != nullptr && profile->hasJogTouchControl();
}

int MidiControlMapper::scratchTicksPerTurn() const
{
    return profile != nullptr && profile->scratchTicksPerTurn > 0 ? profile->scratchTicksPerTurn : 512;
}

// For a control of no deck, the shift of either deck counts. touchInEffect has no such fallback:
// without a deck there is no touch.
bool MidiControlMapper::shiftInEffect (int deck) const noexcept
{
    return isDeck (deck) ? shiftHeld[(size_t) deck - 1] : (shiftHeld[0] || shiftHeld[1]);
}

bool MidiControlMapper::touchInEffect (int deck) const noexcept
{
    return isDeck (deck) && jogTouched[(size_t) deck - 1];
}

// Returns the first mapping in profile order that takes the message, and sets `deck` only on a
// match. The profile must not be null; decode checks that first.
const MidiInputMapping* MidiControlMapper::findMapping (int status, int data1, int& deck) const
{
    const auto channel = status & 0x0F;
    for (const auto& mapping : profile->inputs)
    {
        if (! statusMatches (mapping, status))
            continue;
        const auto at = std::find (mapping.channels.begin(), mapping.channels.end(), channel);
        if (at == mapping.channels.end())
            continue;
        // The low half of a 14-bit control has a controller number of its own outside data1..data1
        // + count - 1, so it has to be matched separately to reach the same mapping.
        const bool lowPart = (mapping.encoding == MidiInputEncoding::absolute14
                              || mapping.encoding == MidiInputEncoding::absolute14Relative)
                             && data1 == mapping.lsbData1;
        if (! lowPart && (data1 < mapping.data1 || data1 >= mapping.data1 + mapping.count))
            continue;
        // channels and decks run in parallel: the position of the channel in one list is the
        // position of its deck in the other.
        deck = mapping.decks[(size_t) (at - mapping.channels.begin())];
        return &mapping;
    }
    return nullptr;
}

std::optional<MidiControlEvent> MidiControlMapper::decode (int status, int data1, int data2)
{
    if (profile == nullptr || data1 < 0 || data1 > maxDataByte || data2 < 0 || data2 > maxDataByte)
        return std::nullopt;
    int deck = 0;
    const auto* mapping = findMapping (status, data1, deck);
    if (mapping == nullptr)
        return std::nullopt;

    MidiControlEvent event;
    event.deck = deck;
    switch (mapping->encoding)
    {
        case MidiInputEncoding::button:
        {
            // A note-on with velocity 0 is a release too, as is a controller value of 0.
            const bool pressed = ! isNoteOff (status) && data2 > 0;
            // The held flags change before the action is chosen, so a shift press already counts
            // for its own event. Only decks 1 and 2 have a flag; the check also guards the index.
            if (isDeck (deck) && mapping->action == MidiControl::shift)
                shiftHeld[(size_t) deck - 1] = pressed;
            if (isDeck (deck) && mapping->action == MidiControl::jogTouch)
                jogTouched[(size_t) deck - 1] = pressed;
            event.control = shiftInEffect (deck) && mapping->shiftedAction ? *mapping->shiftedAction : mapping->action;
            event.kind = MidiControlKind::button;
            event.value = pressed ? 1.0 : 0.0;
            return event;
        }
        case MidiInputEncoding::relative:
        case MidiInputEncoding::relativeTwosComplement:
        {
            // Centred ticks count from the mapping's center: with 64, a byte of 66 is +2 and 63 is
            // -1. Two's complement bytes wrap at 64: 1 is +1, 127 is -1 and 64 is -64.
            auto movement = mapping->encoding == MidiInputEncoding::relative ? data2 - mapping->center
                                                                             : (data2 >= 64 ? data2 - 128 : data2);
            movement *= mapping->direction;
            if (movement == 0)
                return std::nullopt;
            // Shift takes precedence over touch when both are held and the mapping has an action
            // for each.
            if (shiftInEffect (deck) && mapping->shiftedAction)
                event.control = *mapping->shiftedAction;
            else if (touchInEffect (deck) && mapping->touchedAction)
                event.control = *mapping->touchedAction;
            else
                event.control = mapping->action;
            event.kind = MidiControlKind::relative;
            event.value = movement;
            return event;
        }
        case MidiInputEncoding::absolute7:
            event.control = mapping->action;
            event.kind = MidiControlKind::absolute;
            event.value = data2 / 127.0;
            return event;
        case MidiInputEncoding::padRange:
            // Pads report presses only; a note-off or velocity 0 gives no event.
            if (! isNoteOn (status) || data2 == 0)
                return std::nullopt;
            event.control = shiftInEffect (deck) && mapping->shiftedAction ? *mapping->shiftedAction : mapping->action;
            event.kind = MidiControlKind::button;
            event.value = 1.0;
            // With data1 36 and padOffset 1, note 38 is pad 38 - 36 + 1 = 3.
            event.pad = data1 - mapping->data1 + mapping->padOffset;
            return event;
        case MidiInputEncoding::absolute14:
        case MidiInputEncoding::absolute14Relative:
            return decodeFourteenBit (*mapping, status & 0x0F, deck, data1, data2);
    }
    return std::nullopt;
}

std::optional<MidiControlEvent> MidiControlMapper::decodeFourteenBit (const MidiInputMapping& mapping, int channel,
                                                                      int deck, int data1, int data2)
{
    // One slot for each channel and high-part controller. With data1 in 0..31 the index stays
    // within the 16 × 32 slots; channel 1, controller 5 is slot 37.
    const auto index = (size_t) (channel * 32 + mapping.data1);
    if (data1 == mapping.data1)
    {
        highPart[index] = data2;
        highPending[index] = true;
        return std::nullopt;
    }
    // A low half counts only after a fresh high half, and uses it up, so a value is never built
    // from a stale one. High 64 and low 3 give 64 × 128 + 3 = 8195.
    if (! highPending[index])
        return std::nullopt;
    highPending[index] = false;
    const auto value = highPart[index] * 128 + data2;

    MidiControlEvent event;
    event.control = mapping.action;
    event.deck = deck;
    if (mapping.encoding == MidiInputEncoding::absolute14)
    {
        event.kind = MidiControlKind::absolute;
        event.value = value / (double) fourteenBitMaximum;
        return event;
    }
    const auto previous = lastValue[index];
    const auto hadPrevious = hasLastValue[index];
    lastValue[index] = value;
    hasLastValue[index] = true;
    // The first position has nothing to be compared with, so it is only stored.
    if (! hadPrevious)
        return std::nullopt;
    // From 16380 to 5 the plain difference is -16375; adding 16384 makes it +9.
    auto delta = value - previous;
    // The shorter way round: a jog that passes its zero moves a few ticks, not a whole turn.
    if (delta > fourteenBitHalf)
        delta -= fourteenBitRange;
    if (delta < -fourteenBitHalf)
        delta += fourteenBitRange;
    if (delta == 0)
        return std::nullopt;
    event.kind = MidiControlKind::relative;
    event.value = delta;
    return event;
}

//==============================================================================
DeckFrames MidiControlMapper::deckFrames (MidiOutputPurpose purpose, int deck1Value, int deck2Value, bool useOnOff) const
{
    DeckFrames frames {};
    const auto* output = profile != nullptr ? profile->findOutput (purpose) : nullptr;
    if (output == nullptr)
        return frames;
    // One number per channel gives each deck its own data1; otherwise the decks share data1 and
    // differ by channel alone.
    const bool perChannel = output->data1Values.size() == output->channels.size();
    for (size_t i = 0; i < frames.size() && i < output->channels.size(); ++i)
    {
        const auto value = i == 0 ? deck1Value : deck2Value;
        frames[i].status = output->statusBase + output->channels[i];
        frames[i].data1 = perChannel ? output->data1Values[i] : output->data1;
        frames[i].data2 = useOnOff ? (value != 0 ? output->onValue : output->offValue) : value;
    }
    return frames;
}

DeckFrames MidiControlMapper::playLightFrames (bool on) const
{
    return deckFrames (MidiOutputPurpose::playLight, on, on, true);
}

DeckFrames MidiControlMapper::cueLightFrames (bool on) const
{
    return deckFrames (MidiOutputPurpose::cueLight, on, on, true);
}

DeckFrames MidiControlMapper::deckSelectionLightFrames (bool deck1On, bool deck2On) const
{
    return deckFrames (MidiOutputPurpose::deckSelectionLight, deck1On, deck2On, true);
}

DeckFrames MidiControlMapper::channelMeterFrames (float peakLeft, float peakRight) const
{
    const auto level = meterLevelForPeak (std::max (peakLeft, peakRight));
    return deckFrames (MidiOutputPurpose::channelMeter, level, level, false);
}

PadFrames MidiControlMapper::hotCueLightFrames (int litCount) const
{
    PadFrames frames {};
    const auto* output = profile != nullptr ? profile->findOutput (MidiOutputPurpose::hotCueLights) : nullptr;
    if (output == nullptr)
        return frames;
    // Clamping keeps the comparison with the pad index meaningful for any count: -1 lights no pad,
    // 12 lights all eight.
    const auto lit = juce::jlimit (0, maxPads, litCount);
    const bool perChannel = output->data1Values.size() == output->channels.size();
    const bool perPad = output->data1Values.size() == (size_t) output->count;
    for (size_t deck = 0; deck < (size_t) deckCount && deck < output->channels.size(); ++deck)
        for (int pad = 0; pad < output->count && pad < maxPads; ++pad)
        {
            // Deck 2's pads start at maxPads, even when the output has fewer pads; the unused
            // frames keep status 0.
            auto& frame = frames[deck * maxPads + (size_t) pad];
            frame.status = output->statusBase + output->channels[deck];
            frame.data1 = perChannel ? output->data1Values[deck]
                          : perPad   ? output->data1Values[(size_t) pad]
                                     : output->data1 + pad;
            frame.data2 = pad < lit ? output->onValue : output->offValue;
        }
    return frames;
}

} // namespace quorvalen
