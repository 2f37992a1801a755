/*
 * Feeds raw MIDI bytes to a control mapper and compares the decoded event, or its absence, with a
 * table; then checks the frames the mapper builds to light a controller. A hand-built profile says
 * which status and data numbers mean which control. Messages decoded earlier leave state behind,
 * such as a held shift or half of a 14-bit value, that changes how the next one is read, so each
 * decode row gets its own mapper and replays its lead-in messages in order. Deck selection and the
 * meter scale have tables of their own.
 */
#include "midi/MidiControlMapper.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
// Builds one input mapping whose channels and decks pair up by index: channels[i] drives decks[i].
// With the defaults, a message on channel 1 belongs to deck 2, and its status byte is statusBase
// plus the channel, 0x90 + 1 = 0x91 for a note.
MidiInputMapping mapping (MidiControl action, MidiInputEncoding encoding, int statusBase, int data1,
                          std::vector<int> channels = { 0, 1 }, std::vector<int> decks = { 1, 2 })
{
    MidiInputMapping result;
    result.action = action;
    result.encoding = encoding;
    result.statusBase = statusBase;
    result.data1 = data1;
    result.channels = std::move (channels);
    result.decks = std::move (decks);
    return result;
}

/** One of each encoding, on channels 0 and 1 (decks 1 and 2) unless noted. */
MidiControllerProfile decodingProfile()
{
    MidiControllerProfile profile;
    profile.name = "Test Deck";
    profile.models = { "test deck" };
    // This refers to the vector, not to an element, so it stays valid while push_back reallocates.
    // in.back() is the mapping just added, so each adjustment has to come before the next
    // push_back.
    auto& in = profile.inputs;
    in.push_back (mapping (MidiControl::playPause, MidiInputEncoding::button, noteStatusBase, 36));
    in.back().shiftedAction = MidiControl::syncModifier;
    in.push_back (mapping (MidiControl::shift, MidiInputEncoding::button, noteStatusBase, 37));
    in.push_back (mapping (MidiControl::jogTouch, MidiInputEncoding::button, noteStatusBase, 38));
    // Deck 0 marks a control that belongs to no deck. It takes its shifted action while the shift
    // button of either deck is held.
    in.push_back (mapping (MidiControl::browsePress, MidiInputEncoding::button, noteStatusBase, 39, { 2 }, { 0 }));
    in.back().shiftedAction = MidiControl::previousMarker;
    // This mapping has both alternatives: a held shift gives jogSearch and a touched wheel gives
    // jogScratch. With both held the shift wins.
    in.push_back (mapping (MidiControl::jogPitchBend, MidiInputEncoding::relative, controlChangeStatusBase, 10));
    in.back().shiftedAction = MidiControl::jogSearch;
    in.back().touchedAction = MidiControl::jogScratch;
    in.push_back (mapping (MidiControl::wheelSearch, MidiInputEncoding::relative, controlChangeStatusBase, 11));
    in.back().direction = -1;
    in.push_back (mapping (MidiControl::browseTracks, MidiInputEncoding::relativeTwosComplement, controlChangeStatusBase, 12));
    in.push_back (mapping (MidiControl::trackGain, MidiInputEncoding::absolute7, controlChangeStatusBase, 13));
    in.push_back (mapping (MidiControl::crossfader, MidiInputEncoding::absolute14, controlChangeStatusBase, 4, { 2 }, { 0 }));
    in.back().lsbData1 = 36;
    // Receives a 14-bit position but reports movement, so the first full pair has nothing to be
    // compared with and gives no event.
    in.push_back (mapping (MidiControl::jogScratch, MidiInputEncoding::absolute14Relative, controlChangeStatusBase, 1));
    in.back().lsbData1 = 33;
    // Eight notes, 48 to 55, stand for pads 1 to 8: the pad is data1 - 48 + padOffset, so note 50
    // is 50 - 48 + 1 = 3.
    in.push_back (mapping (MidiControl::markerJump, MidiInputEncoding::padRange, noteStatusBase, 48));
    in.back().count = 8;
    in.back().padOffset = 1;
    in.back().shiftedAction = MidiControl::markerToggle;
    return profile;
}

struct Message
{
    int status, data1, data2;
};

struct Expected
{
    MidiControl control;
    MidiControlKind kind;
    int deck;
    double value;
    int pad = 0;
};

// One row: the state left by the earlier messages, the message under test and the event it must
// give. An empty expected means that no event may come out.
struct DecodeCase
{
    const char* name;
    std::vector<Message> before;  // decoded first, their events ignored
    Message message;
    std::optional<Expected> expected;
};

class MidiDecode : public testing::TestWithParam<DecodeCase>
{
};

TEST_P (MidiDecode, GivesTheExpectedEvent)
{
    const auto profile = decodingProfile();
    // A fresh mapper for each row, so held buttons and half-received values come only from this
    // row's own messages. The profile is a named local declared first because the mapper is given
    // its address, and this way it outlives the mapper.
    MidiControlMapper mapper (&profile);
    for (const auto& message : GetParam().before)
        mapper.decode (message.status, message.data1, message.data2);
    const auto& m = GetParam().message;
    const auto event = mapper.decode (m.status, m.data1, m.data2);
    const auto& expected = GetParam().expected;
    // Has to be an ASSERT: it ends the test when only one side holds a value, so the lines below
    // can dereference both.
    ASSERT_EQ (event.has_value(), expected.has_value());
    if (! expected)
        return;
    EXPECT_EQ (midiControlName (event->control), midiControlName (expected->control));
    EXPECT_EQ (event->kind, expected->kind);
    EXPECT_EQ (event->deck, expected->deck);
    // Values such as 64 / 127 or 8192 / 16383 have no exact binary form, so a tiny tolerance keeps
    // the check independent of how the quotient is computed.
    EXPECT_NEAR (event->value, expected->value, 1e-12);
    EXPECT_EQ (event->pad, expected->pad);
}

using C = MidiControl;
using K = MidiControlKind;

// A 14-bit value is high * 128 + low: 64 and 0 give 8192, out of 16383. The jog rows take the
// shorter way round a circle of 16384: from 127 * 128 + 124 = 16380 to 3 the plain difference is
// -16377, and adding 16384 gives 7; the way back gives -7. Two's complement reads 7 bits, so 127
// is 127 - 128 = -1 and 64 is -64. A low part uses up the high part before it, so a second low
// part gives nothing. Pads report presses only, while buttons also report the release, as 0.
INSTANTIATE_TEST_SUITE_P (
    Encodings, MidiDecode,
    testing::Values (
        DecodeCase { "NoteOnPresses", {}, { 0x90, 36, 100 }, Expected { C::playPause, K::button, 1, 1.0 } },
        DecodeCase { "NoteOffReleases", {}, { 0x80, 36, 64 }, Expected { C::playPause, K::button, 1, 0.0 } },
        DecodeCase { "VelocityZeroReleases", {}, { 0x90, 36, 0 }, Expected { C::playPause, K::button, 1, 0.0 } },
        DecodeCase { "ChannelGivesTheDeck", {}, { 0x91, 36, 1 }, Expected { C::playPause, K::button, 2, 1.0 } },
        DecodeCase { "UnmappedChannel", {}, { 0x93, 36, 1 }, std::nullopt },
        DecodeCase { "ControlChangeIsNotANote", {}, { 0xB0, 36, 1 }, std::nullopt },
        DecodeCase { "ShortMessage", {}, { 0x90, 36, -1 }, std::nullopt },
        DecodeCase { "ShiftedOnItsDeck", { { 0x90, 37, 127 } }, { 0x90, 36, 127 }, Expected { C::syncModifier, K::button, 1, 1.0 } },
        DecodeCase { "ShiftOfTheOtherDeck", { { 0x91, 37, 127 } }, { 0x90, 36, 127 }, Expected { C::playPause, K::button, 1, 1.0 } },
        DecodeCase { "ShiftReleased", { { 0x90, 37, 127 }, { 0x80, 37, 0 } }, { 0x90, 36, 127 }, Expected { C::playPause, K::button, 1, 1.0 } },
        DecodeCase { "DecklessButtonShiftedByEitherDeck", { { 0x91, 37, 127 } }, { 0x92, 39, 127 }, Expected { C::previousMarker, K::button, 0, 1.0 } },
        DecodeCase { "RelativeBelowCenter", {}, { 0xB0, 10, 63 }, Expected { C::jogPitchBend, K::relative, 1, -1.0 } },
        DecodeCase { "RelativeAboveCenter", {}, { 0xB1, 10, 65 }, Expected { C::jogPitchBend, K::relative, 2, 1.0 } },
        DecodeCase { "RelativeAtCenter", {}, { 0xB0, 10, 64 }, std::nullopt },
        DecodeCase { "RelativeReversed", {}, { 0xB0, 11, 66 }, Expected { C::wheelSearch, K::relative, 1, -2.0 } },
        DecodeCase { "RelativeTouched", { { 0x90, 38, 127 } }, { 0xB0, 10, 70 }, Expected { C::jogScratch, K::relative, 1, 6.0 } },
        DecodeCase { "RelativeTouchedOnTheOtherDeck", { { 0x91, 38, 127 } }, { 0xB0, 10, 70 }, Expected { C::jogPitchBend, K::relative, 1, 6.0 } },
        DecodeCase { "ShiftBeatsTouch", { { 0x90, 38, 127 }, { 0x90, 37, 127 } }, { 0xB0, 10, 70 }, Expected { C::jogSearch, K::relative, 1, 6.0 } },
        DecodeCase { "TwosComplementOne", {}, { 0xB0, 12, 1 }, Expected { C::browseTracks, K::relative, 1, 1.0 } },
        DecodeCase { "TwosComplementMinusOne", {}, { 0xB0, 12, 127 }, Expected { C::browseTracks, K::relative, 1, -1.0 } },
        DecodeCase { "TwosComplementMinus64", {}, { 0xB0, 12, 64 }, Expected { C::browseTracks, K::relative, 1, -64.0 } },
        DecodeCase { "TwosComplementZero", {}, { 0xB0, 12, 0 }, std::nullopt },
        DecodeCase { "Absolute7", {}, { 0xB1, 13, 127 }, Expected { C::trackGain, K::absolute, 2, 1.0 } },
        DecodeCase { "Absolute7Middle", {}, { 0xB0, 13, 64 }, Expected { C::trackGain, K::absolute, 1, 64.0 / 127.0 } },
        DecodeCase { "FourteenBitLowWithoutHigh", {}, { 0xB2, 36, 0 }, std::nullopt },
        DecodeCase { "FourteenBitHighAlone", {}, { 0xB2, 4, 64 }, std::nullopt },
        DecodeCase { "FourteenBitPair", { { 0xB2, 4, 64 } }, { 0xB2, 36, 0 }, Expected { C::crossfader, K::absolute, 0, 8192.0 / 16383.0 } },
        DecodeCase { "FourteenBitSecondHighReplacesTheFirst", { { 0xB2, 4, 1 }, { 0xB2, 4, 127 } }, { 0xB2, 36, 127 }, Expected { C::crossfader, K::absolute, 0, 1.0 } },
        DecodeCase { "FourteenBitLowTwice", { { 0xB2, 4, 64 }, { 0xB2, 36, 0 } }, { 0xB2, 36, 1 }, std::nullopt },
        DecodeCase { "JogFirstPairGivesNothing", { { 0xB0, 1, 10 } }, { 0xB0, 33, 0 }, std::nullopt },
        DecodeCase { "JogForwardPastZero", { { 0xB0, 1, 127 }, { 0xB0, 33, 124 } /* 16380 */, { 0xB0, 1, 0 } }, { 0xB0, 33, 3 }, Expected { C::jogScratch, K::relative, 1, 7.0 } },
        DecodeCase { "JogBackwardPastZero", { { 0xB0, 1, 0 }, { 0xB0, 33, 3 }, { 0xB0, 1, 127 } }, { 0xB0, 33, 124 }, Expected { C::jogScratch, K::relative, 1, -7.0 } },
        DecodeCase { "JogStill", { { 0xB0, 1, 5 }, { 0xB0, 33, 3 }, { 0xB0, 1, 5 } }, { 0xB0, 33, 3 }, std::nullopt },
        DecodeCase { "JogDecksKeepTheirOwnValues", { { 0xB0, 1, 5 }, { 0xB0, 33, 3 }, { 0xB1, 1, 5 } }, { 0xB1, 33, 3 }, std::nullopt },
        DecodeCase { "Pad", {}, { 0x90, 50, 127 }, Expected { C::markerJump, K::button, 1, 1.0, 3 } },
        DecodeCase { "ShiftedPad", { { 0x91, 37, 1 } }, { 0x91, 55, 1 }, Expected { C::markerToggle, K::button, 2, 1.0, 8 } },
        DecodeCase { "PadRelease", {}, { 0x80, 50, 0 }, std::nullopt },
        DecodeCase { "PadVelocityZero", {}, { 0x90, 50, 0 }, std::nullopt },
        DecodeCase { "PastThePads", {}, { 0x90, 56, 1 }, std::nullopt }),
    [] (const testing::TestParamInfo<DecodeCase>& info) { return std::string (info.param.name); });

TEST (MidiDecode, TheFirstMatchingMappingDecidesEvenWhenItGivesNothing)
{
    auto profile = decodingProfile();
    // A later mapping of the same numbers never gets the message the first one refused.
    profile.inputs.push_back (mapping (MidiControl::filter, MidiInputEncoding::absolute7, controlChangeStatusBase, 10));
    MidiControlMapper mapper (&profile);
    // Data 64 is the centre of the relative mapping on number 10, which yields no event there. Had
    // the search gone on, the absolute7 filter mapping would have given 64 / 127.
    EXPECT_FALSE (mapper.decode (0xB0, 10, 64));
    EXPECT_FALSE (MidiControlMapper (nullptr).decode (0x90, 36, 1));
}

//==============================================================================
struct SelectionCase
{
    const char* name;
    bool deck1, deck2;
    MidiControl control;
    int deck;
    bool admitted;
};

class MidiDeckSelectionFilter : public testing::TestWithParam<SelectionCase>
{
};

// Both decks are set explicitly, so no row depends on which decks a new selection starts with.
TEST_P (MidiDeckSelectionFilter, AdmitsEventsOfEnabledDecks)
{
    MidiDeckSelection selection;
    selection.setEnabled (1, GetParam().deck1);
    selection.setEnabled (2, GetParam().deck2);
    MidiControlEvent event;
    event.control = GetParam().control;
    event.deck = GetParam().deck;
    EXPECT_EQ (selection.admits (event), GetParam().admitted);
}

// A deckless event passes while at least one deck is enabled. deckToggle passes even with both
// decks off; if it were refused, the controller could not switch a deck back on.
INSTANTIATE_TEST_SUITE_P (
    Selections, MidiDeckSelectionFilter,
    testing::Values (SelectionCase { "EnabledDeck", true, false, C::playPause, 1, true },
                     SelectionCase { "DisabledDeck", false, true, C::playPause, 1, false },
                     SelectionCase { "DecklessWithOneDeck", false, true, C::crossfader, 0, true },
                     SelectionCase { "DecklessWithNone", false, false, C::crossfader, 0, false },
                     SelectionCase { "ToggleAlwaysPasses", false, false, C::deckToggle, 1, true }),
    [] (const testing::TestParamInfo<SelectionCase>& info) { return std::string (info.param.name); });

// selectOnly (2) leaves only deck 2 on, and toggle (2) then turns it off, so both are off.
// Toggling deck 3 and selecting deck 0 must not turn anything on, and asking about deck 3 answers
// false.
TEST (MidiDeckSelection, SelectOnlyAndToggleIgnoreDecksThatDoNotExist)
{
    MidiDeckSelection selection;
    selection.selectOnly (2);
    EXPECT_FALSE (selection.isEnabled (1));
    EXPECT_TRUE (selection.isEnabled (2));
    selection.toggle (2);
    selection.toggle (3);
    selection.selectOnly (0);
    EXPECT_FALSE (selection.isEnabled (2));
    EXPECT_FALSE (selection.isEnabled (1));
    EXPECT_FALSE (selection.isEnabled (3));
}

//==============================================================================
struct MeterCase
{
    const char* name;
    float peak;
    int level;
};

class MidiMeterLevel : public testing::TestWithParam<MeterCase>
{
};

TEST_P (MidiMeterLevel, SpreadsSixtyDecibelsOverTheSteps)
{
    EXPECT_EQ (meterLevelForPeak (GetParam().peak), GetParam().level);
}

// Zero and negative peaks have no finite real logarithm, and NaN fails every ordered comparison,
// so these rows pin them to level 0. A peak of 4 lies above full scale and stays at 127.
INSTANTIATE_TEST_SUITE_P (
    Peaks, MidiMeterLevel,
    testing::Values (MeterCase { "FullScale", 1.0f, 127 }, MeterCase { "Over", 4.0f, 127 }, MeterCase { "Half", 0.5f, 114 },
                     MeterCase { "MinusSixty", 0.001f, 0 }, MeterCase { "Silence", 0.0f, 0 },
                     MeterCase { "Negative", -0.5f, 0 }, MeterCase { "NotANumber", std::numeric_limits<float>::quiet_NaN(), 0 },
                     MeterCase { "MinusThirty", 0.0316228f, 64 }),
    [] (const testing::TestParamInfo<MeterCase>& info) { return std::string (info.param.name); });

// Fields not passed in keep their defaults, which the expected frames below rely on: 127 for on
// and 0 for off. Channels go by deck, the first for deck 1 and the second for deck 2.
MidiOutputMapping output (MidiOutputPurpose purpose, int statusBase, int data1, std::vector<int> channels)
{
    MidiOutputMapping result;
    result.purpose = purpose;
    result.statusBase = statusBase;
    result.data1 = data1;
    result.channels = std::move (channels);
    return result;
}

// A frame with status 0 holds no message; real MIDI status bytes start at 0x80. Dropping those
// leaves the frames that carry something, in their original order.
std::vector<std::vector<int>> sent (const DeckFrames& frames)
{
    std::vector<std::vector<int>> result;
    for (const auto& frame : frames)
        if (frame.status != 0)
            result.push_back ({ frame.status, frame.data1, frame.data2 });
    return result;
}

std::vector<std::vector<int>> sent (const PadFrames& frames)
{
    std::vector<std::vector<int>> result;
    for (const auto& frame : frames)
        if (frame.status != 0)
            result.push_back ({ frame.status, frame.data1, frame.data2 });
    return result;
}

using Frames = std::vector<std::vector<int>>;

TEST (MidiFeedbackFrames, DeckFramesFollowTheFirstOutputOfEachPurpose)
{
    MidiControllerProfile profile;
    profile.outputs.push_back (output (MidiOutputPurpose::channelMeter, 0xB0, 60, { 0, 1 }));
    profile.outputs.push_back (output (MidiOutputPurpose::playLight, 0x90, 11, { 3, 4 }));
    // One number per channel, used in place of data1: channel 3 sends 21, channel 4 sends 22, and
    // 11 is not sent.
    profile.outputs.back().data1Values = { 21, 22 };
    profile.outputs.back().offValue = 5;
    profile.outputs.push_back (output (MidiOutputPurpose::playLight, 0x90, 99, { 9, 9 }));  // never used
    profile.outputs.push_back (output (MidiOutputPurpose::deckSelectionLight, 0x90, 14, { 0 }));  // deck 1 only
    profile.outputs.back().onValue = 100;
    const MidiControlMapper mapper (&profile);

    // Both channels carry 114, the level of the 0.5 peak; 0.25 alone would come to about 102.
    EXPECT_EQ (sent (mapper.channelMeterFrames (0.5f, 0.25f)), (Frames { { 0xB0, 60, 114 }, { 0xB1, 60, 114 } }));
    EXPECT_EQ (sent (mapper.playLightFrames (true)), (Frames { { 0x93, 21, 127 }, { 0x94, 22, 127 } }));
    EXPECT_EQ (sent (mapper.playLightFrames (false)), (Frames { { 0x93, 21, 5 }, { 0x94, 22, 5 } }));
    EXPECT_EQ (sent (mapper.deckSelectionLightFrames (true, false)), (Frames { { 0x90, 14, 100 } }));
    EXPECT_TRUE (sent (mapper.cueLightFrames (true)).empty());
    EXPECT_TRUE (sent (MidiControlMapper (nullptr).playLightFrames (true)).empty());
}

TEST (MidiFeedbackFrames, PadFramesLightTheFirstPadsOfEachDeck)
{
    MidiControllerProfile profile;
    profile.outputs.push_back (output (MidiOutputPurpose::hotCueLights, 0x90, 20, { 0, 1 }));
    profile.outputs.back().count = 4;
    MidiControlMapper mapper (&profile);
    // Pad numbers run up from data1, 20 to 23 for a count of 4. The first two are lit and the
    // others get an explicit off frame, which clears a light left on from before.
    EXPECT_EQ (sent (mapper.hotCueLightFrames (2)),
               (Frames { { 0x90, 20, 127 }, { 0x90, 21, 127 }, { 0x90, 22, 0 }, { 0x90, 23, 0 },
                         { 0x91, 20, 127 }, { 0x91, 21, 127 }, { 0x91, 22, 0 }, { 0x91, 23, 0 } }));
    // A number of cues outside the possible range acts like the nearest end of it: 12 lights what
    // 8 lights, and -3 what 0 does.
    EXPECT_EQ (sent (mapper.hotCueLightFrames (12)), sent (mapper.hotCueLightFrames (8)));
    EXPECT_EQ (sent (mapper.hotCueLightFrames (-3)), sent (mapper.hotCueLightFrames (0)));

    profile.outputs.back().data1Values = { 40, 41, 42, 43 };  // per pad
    EXPECT_EQ (sent (MidiControlMapper (&profile).hotCueLightFrames (1)),
               (Frames { { 0x90, 40, 127 }, { 0x90, 41, 0 }, { 0x90, 42, 0 }, { 0x90, 43, 0 },
                         { 0x91, 40, 127 }, { 0x91, 41, 0 }, { 0x91, 42, 0 }, { 0x91, 43, 0 } }));
    profile.outputs.back().count = 2;
    profile.outputs.back().data1Values = { 70, 80 };  // per channel wins when both fit
    // Two channels and two pads make a list of two fit both readings. Taken per channel, both pads
    // of deck 1 send number 70, the first with on and the second with off.
    EXPECT_EQ (sent (MidiControlMapper (&profile).hotCueLightFrames (1)),
               (Frames { { 0x90, 70, 127 }, { 0x90, 70, 0 }, { 0x91, 80, 127 }, { 0x91, 80, 0 } }));
}
} // namespace
} // namespace quorvalen
