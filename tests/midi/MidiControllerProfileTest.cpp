/*
 * Checks the JSON profile reader from single keys up to a whole folder. Small text helpers put a
 * valid profile around the piece under test, so a refusal can be tied to that piece by its error
 * text. Profiles then go into a collection that refuses a model another profile already has and
 * picks a profile for a device name. The folder cases write real files, load them and read the
 * test log, which has to exist before the load it observes. A malformed init frame costs only
 * itself, while a bad input or output costs the whole profile.
 */
#include "midi/MidiControllerProfile.h"

#include "support/TemporaryFolder.h"
#include "support/TestLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvalen
{
namespace
{
// An input with none of the optional keys that the reader accepts. It fills the inputs of cases
// about something else, where an empty list would itself be refused.
const juce::String playButton = R"({ "action": "playPause", "encoding": "button", "message": "note", "data1": 11, "channels": [0], "decks": [1] })";

/** A profile text around the given inputs and outputs; `more` adds top-level keys. */
juce::String profileText (const juce::String& inputs = playButton, const juce::String& outputs = "",
                          const juce::String& more = "", const juce::String& models = R"(["Acme MX"])")
{
    // The pieces are pasted in as they are, so callers supply complete JSON fragments. An empty
    // outputs list is accepted, an empty inputs list is not. The comma before more is added only
    // when there is something to follow it, since a trailing comma is not valid JSON.
    return R"({ "name": "Acme Test", "models": )" + models + R"(, "inputs": [)" + inputs + R"(], "outputs": [)" + outputs
           + "]" + (more.isEmpty() ? "" : ", " + more) + " }";
}

ProfileParse parse (const juce::String& text)
{
    juce::var json;
    // Fails the case when the text is not even JSON, so that a refusal is known to come from the
    // profile rules and not from a typing slip in a row. It is an EXPECT because ASSERT returns
    // without a value, which does not compile in a function that returns one.
    EXPECT_TRUE (juce::JSON::parse (text, json).wasOk()) << text;
    return parseControllerProfile (json);
}

// Completes the fields with channel 0 and deck 1. A case that needs other channels or decks writes
// out its whole object instead, since those keys would otherwise appear twice.
juce::String input (const juce::String& fields)
{
    return "{ " + fields + R"(, "channels": [0], "decks": [1] })";
}

TEST (MidiControllerProfile, ReadsEveryKeyAndFillsTheDefaults)
{
    const auto result = parse (profileText (
        playButton + ", " + input (R"("action": "jogScratch", "encoding": "relative", "message": "cc", "data1": 33, "center": 60, "direction": -1, "touchedAction": "jogSearch")"),
        R"({ "purpose": "hotCueLights", "message": "note", "data1": 20, "count": 4, "data1Values": [1, 2, 3, 4], "onValue": 9, "channels": [0, 1] })",
        R"("excludedModels": [" Acme MX Remote "], "init": [[176, 1, 2]])", R"([" Acme MX ", "MX 2"])"));
    ASSERT_TRUE (result.profile) << result.error;
    const auto& profile = *result.profile;
    EXPECT_EQ (profile.name, "Acme Test");
    // Model names are trimmed and put in lower case on reading, so " Acme MX " is kept as "acme
    // mx". Excluded models get the same treatment.
    EXPECT_EQ (profile.models, juce::StringArray ({ "acme mx", "mx 2" }));
    EXPECT_EQ (profile.excludedModels, juce::StringArray ({ "acme mx remote" }));
    ASSERT_EQ (profile.inputs.size(), 2u);
    // The first input gives none of the optional keys, so it shows the defaults; an lsbData1 of -1
    // means there is no low part. The second sets center, direction and touchedAction itself.
    EXPECT_EQ (profile.inputs[0].count, 1);
    EXPECT_EQ (profile.inputs[0].lsbData1, -1);
    EXPECT_EQ (profile.inputs[0].center, 64);
    EXPECT_EQ (profile.inputs[1].statusBase, controlChangeStatusBase);
    EXPECT_EQ (profile.inputs[1].center, 60);
    EXPECT_EQ (profile.inputs[1].direction, -1);
    EXPECT_EQ (profile.inputs[1].touchedAction, MidiControl::jogSearch);
    ASSERT_EQ (profile.outputs.size(), 1u);
    EXPECT_EQ (profile.outputs[0].onValue, 9);
    EXPECT_EQ (profile.outputs[0].offValue, 0);
    EXPECT_EQ (profile.outputs[0].data1Values, (std::vector<int> { 1, 2, 3, 4 }));
    ASSERT_EQ (profile.initFrames.size(), 1u);
    EXPECT_EQ (profile.initFrames[0], (MidiFrame { 176, 1, 2 }));
    // The jog here is a plain relative one and the profile gives no scratchTicksPerTurn, so this
    // is the general default; the 14-bit jog has a different one.
    EXPECT_EQ (profile.scratchTicksPerTurn, 512);
    EXPECT_EQ (profile.label(), "Acme");
}

TEST (MidiControllerProfile, AnAbsoluteJogTurnsAfterFourteenBitsUnlessTheProfileSaysOtherwise)
{
    // A 14-bit position has 2^14 = 16384 values, and that becomes the length of a turn for this
    // encoding. An explicit 0 counts as not given and yields the same 16384, while 900 is taken as
    // it is.
    const auto jog = input (R"("action": "jogScratch", "encoding": "absolute14Relative", "message": "cc", "data1": 1, "lsbData1": 33)");
    EXPECT_EQ (parse (profileText (jog)).profile->scratchTicksPerTurn, 16384);
    EXPECT_EQ (parse (profileText (jog, "", R"("scratchTicksPerTurn": 0)")).profile->scratchTicksPerTurn, 16384);
    EXPECT_EQ (parse (profileText (jog, "", R"("scratchTicksPerTurn": 900)")).profile->scratchTicksPerTurn, 900);
}

// The error is a fragment, not the full message: a row passes when the reported text contains it,
// so the wording around it can change without breaking the row.
struct BadProfile
{
    const char* name;
    juce::String text;
    const char* error;
};

class BadMidiControllerProfile : public testing::TestWithParam<BadProfile>
{
};

TEST_P (BadMidiControllerProfile, IsRefusedWithItsReason)
{
    // The reason is checked as well as the refusal; otherwise a row that trips a different rule
    // from the one it is named after would pass unnoticed.
    const auto result = parse (GetParam().text);
    EXPECT_FALSE (result.profile);
    EXPECT_TRUE (result.error.contains (GetParam().error)) << result.error.toStdString();
}

const juce::String cc = R"("message": "cc")";

// Several rows end just past a limit. Numbers from 120 with count 9 end at 120 + 9 - 1 = 128, pads
// from 6 with count 4 end at 9, and pad lights from 124 with count 8 end at 131. The offset
// 2147483647 with count 2 would overflow a 32-bit int if the end were summed plainly, and must
// still be refused. A range of 16 to 17 meets another input on 17, and a low part counts as
// claimed too, against a range or another low part. PadOffsetZero leaves the key out, so it is the
// default that is refused.
INSTANTIATE_TEST_SUITE_P (
    Rules, BadMidiControllerProfile,
    testing::Values (
        BadProfile { "NoName", R"({ "models": ["x"], "inputs": [)" + playButton + R"(], "outputs": [] })", "no name" },
        BadProfile { "BlankName", R"({ "name": "  ", "models": ["x"], "inputs": [)" + playButton + R"(], "outputs": [] })", "name is empty" },
        BadProfile { "NoModels", profileText (playButton, "", "", "[]"), "models" },
        BadProfile { "BlankModel", profileText (playButton, "", "", R"(["mx", " "])"), "empty model" },
        BadProfile { "ExcludedModelNotText", profileText (playButton, "", R"("excludedModels": [3])"), "not a string" },
        BadProfile { "ExcludedModelsNotArray", profileText (playButton, "", R"("excludedModels": "mx")"), "excludedModels is not an array" },
        BadProfile { "NoInputs", profileText (""), "inputs" },
        BadProfile { "NoOutputsKey", R"({ "name": "a", "models": ["x"], "inputs": [)" + playButton + "] }", "no outputs" },
        BadProfile { "UnknownAction", profileText (input (R"("action": "PlayPause", "encoding": "button", "message": "note", "data1": 1)")), "not a control" },
        BadProfile { "UnknownEncoding", profileText (input (R"("action": "playPause", "encoding": "toggle", "message": "note", "data1": 1)")), "encoding" },
        BadProfile { "UnknownMessage", profileText (input (R"("action": "playPause", "encoding": "button", "message": "pitch", "data1": 1)")), "message" },
        BadProfile { "Data1AboveAByte", profileText (input (R"("action": "playPause", "encoding": "button", "message": "note", "data1": 128)")), "data1 128" },
        BadProfile { "Data1WithAFraction", profileText (input (R"("action": "playPause", "encoding": "button", "message": "note", "data1": 1.5)")), "not an integer" },
        BadProfile { "Data1AsText", profileText (input (R"("action": "playPause", "encoding": "button", "message": "note", "data1": "1")")), "not an integer" },
        BadProfile { "RangePastTheLastNumber", profileText (input (R"("action": "playPause", "encoding": "button", "message": "note", "data1": 120, "count": 9)")), "run past 127" },
        BadProfile { "CountZero", profileText (input (R"("action": "playPause", "encoding": "button", "message": "note", "data1": 1, "count": 0)")), "count" },
        BadProfile { "LsbAboveAByte", profileText (input (R"("action": "playPause", "encoding": "button", "message": "note", "data1": 1, "lsbData1": 200)")), "lsbData1" },
        BadProfile { "CenterAboveAByte", profileText (input (R"("action": "jogScratch", "encoding": "relative", "message": "cc", "data1": 1, "center": 128)")), "center" },
        BadProfile { "DirectionTwo", profileText (input (R"("action": "jogScratch", "encoding": "relative", "message": "cc", "data1": 1, "direction": 2)")), "direction" },
        BadProfile { "DirectionZero", profileText (input (R"("action": "jogScratch", "encoding": "relative", "message": "cc", "data1": 1, "direction": 0)")), "direction" },
        BadProfile { "NullOptionalKey", profileText (input (R"("action": "playPause", "encoding": "button", "message": "note", "data1": 1, "count": null)")), "count" },
        BadProfile { "ChannelSixteen", profileText (R"({ "action": "playPause", "encoding": "button", "message": "note", "data1": 1, "channels": [16], "decks": [1] })"), "channels" },
        BadProfile { "DeckThree", profileText (R"({ "action": "playPause", "encoding": "button", "message": "note", "data1": 1, "channels": [0], "decks": [3] })"), "decks" },
        BadProfile { "DecksShorterThanChannels", profileText (R"({ "action": "playPause", "encoding": "button", "message": "note", "data1": 1, "channels": [0, 1], "decks": [1] })"), "one deck per channel" },
        BadProfile { "FourteenBitWithoutLsb", profileText (input (R"("action": "crossfader", "encoding": "absolute14", "message": "cc", "data1": 4)")), "14-bit" },
        BadProfile { "FourteenBitHighPartAbove31", profileText (input (R"("action": "crossfader", "encoding": "absolute14", "message": "cc", "data1": 32, "lsbData1": 64)")), "14-bit" },
        BadProfile { "FourteenBitLsbIsItsHighPart", profileText (input (R"("action": "crossfader", "encoding": "absolute14", "message": "cc", "data1": 4, "lsbData1": 4)")), "14-bit" },
        BadProfile { "PadRangeOnAButtonControl", profileText (input (R"("action": "playPause", "encoding": "padRange", "message": "note", "data1": 1, "padOffset": 1)")), "padRange" },
        BadProfile { "PadControlAsAButton", profileText (input (R"("action": "markerJump", "encoding": "button", "message": "note", "data1": 1)")), "padRange" },
        BadProfile { "PadOffsetZero", profileText (input (R"("action": "markerJump", "encoding": "padRange", "message": "note", "data1": 1, "count": 2)")), "pads" },
        BadProfile { "PadsPastEight", profileText (input (R"("action": "markerJump", "encoding": "padRange", "message": "note", "data1": 1, "count": 4, "padOffset": 6)")), "pads" },
        BadProfile { "PadOffsetAtTheIntegerLimit", profileText (input (R"("action": "markerJump", "encoding": "padRange", "message": "note", "data1": 1, "count": 2, "padOffset": 2147483647)")), "pads" },
        BadProfile { "DeckToggleOfNoDeck", profileText (R"({ "action": "deckToggle", "encoding": "button", "message": "note", "data1": 1, "channels": [0, 1], "decks": [1, 0] })"), "toggles no deck" },
        BadProfile { "ShiftedAbsolute", profileText (input (R"("action": "trackGain", "shiftedAction": "filter", "encoding": "absolute7", "message": "cc", "data1": 1)")), "shiftedAction" },
        BadProfile { "TouchedButton", profileText (input (R"("action": "playPause", "touchedAction": "shift", "encoding": "button", "message": "note", "data1": 1)")), "touchedAction" },
        BadProfile { "UnknownShiftedAction", profileText (input (R"("action": "playPause", "shiftedAction": "rewind", "encoding": "button", "message": "note", "data1": 1)")), "not a control" },
        BadProfile { "OverlappingRanges", profileText (input ("\"action\": \"trackGain\", \"encoding\": \"absolute7\", " + cc + ", \"data1\": 16, \"count\": 2") + ", " + input ("\"action\": \"filter\", \"encoding\": \"absolute7\", " + cc + ", \"data1\": 17")), "claim the same message" },
        BadProfile { "LsbInsideAnotherRange", profileText (input ("\"action\": \"crossfader\", \"encoding\": \"absolute14\", " + cc + ", \"data1\": 4, \"lsbData1\": 40") + ", " + input ("\"action\": \"filter\", \"encoding\": \"absolute7\", " + cc + ", \"data1\": 40")), "claim the same message" },
        BadProfile { "SharedLsb", profileText (input ("\"action\": \"crossfader\", \"encoding\": \"absolute14\", " + cc + ", \"data1\": 4, \"lsbData1\": 40") + ", " + input ("\"action\": \"masterVolume\", \"encoding\": \"absolute14\", " + cc + ", \"data1\": 5, \"lsbData1\": 40")), "claim the same message" },
        BadProfile { "UnknownPurpose", profileText (playButton, R"({ "purpose": "vuMeter", "message": "cc", "data1": 1, "channels": [0] })"), "purpose" },
        BadProfile { "OutputOnValueAboveAByte", profileText (playButton, R"({ "purpose": "playLight", "message": "note", "data1": 1, "onValue": 128, "channels": [0] })"), "onValue" },
        BadProfile { "OutputCountNine", profileText (playButton, R"({ "purpose": "hotCueLights", "message": "note", "data1": 1, "count": 9, "channels": [0] })"), "count" },
        BadProfile { "OutputNoChannels", profileText (playButton, R"({ "purpose": "playLight", "message": "note", "data1": 1, "channels": [] })"), "channels" },
        BadProfile { "OutputData1ValuesOfNoShape", profileText (playButton, R"({ "purpose": "playLight", "message": "note", "data1": 1, "data1Values": [1, 2, 3], "channels": [0, 1] })"), "data1Values" },
        BadProfile { "PadNumbersPastTheLastNote", profileText (playButton, R"({ "purpose": "hotCueLights", "message": "note", "data1": 124, "count": 8, "channels": [0] })"), "run past 127" },
        BadProfile { "InitNotAnArray", profileText (playButton, "", R"("init": 5)"), "init" },
        BadProfile { "NegativeTicks", profileText (playButton, "", R"("scratchTicksPerTurn": -1)"), "scratchTicksPerTurn" },
        BadProfile { "NotAnObject", "[1, 2]", "not a JSON object" }),
    [] (const testing::TestParamInfo<BadProfile>& info) { return std::string (info.param.name); });

// Only a "padRange" mapping numbers pads: any other mapping's offset is
// unused and bounds nothing, so it cannot refuse the profile.
TEST (MidiControllerProfile, APadOffsetIsBoundedOnlyWherePadsAreNumbered)
{
    for (const auto* offset : { "9", "-3", "2147483647" })
    {
        const auto result = parse (profileText (input (R"("action": "playPause", "encoding": "button", "message": "note", "data1": 11, "padOffset": )"
                                                        + juce::String (offset))));
        EXPECT_TRUE (result.profile) << "padOffset " << offset << ": " << result.error;
    }
    // The highest offset that fits two pads: 7 with count 2 gives pads 7 and 8, while 8 would
    // reach 9.
    const auto pads = parse (profileText (input (R"("action": "markerJump", "encoding": "padRange", "message": "note", "data1": 1, "count": 2, "padOffset": 7)")));
    ASSERT_TRUE (pads.profile) << pads.error;
    EXPECT_EQ (pads.profile->inputs[0].padOffset, 7);
}

TEST (MidiControllerProfile, SameNumbersOnOtherChannelsOrOtherMessagesDoNotConflict)
{
    // The first input covers controller numbers 16 and 17 on channel 0. The second repeats 17 on
    // channel 1, and the third repeats it on channel 0 but as a note. Channel, message kind and
    // number must therefore all agree before two inputs conflict.
    const auto a = R"({ "action": "trackGain", "encoding": "absolute7", "message": "cc", "data1": 16, "count": 2, "channels": [0], "decks": [1] })";
    const auto b = R"({ "action": "filter", "encoding": "absolute7", "message": "cc", "data1": 17, "channels": [1], "decks": [2] })";
    const auto c = R"({ "action": "syncModifier", "encoding": "button", "message": "note", "data1": 17, "channels": [0], "decks": [1] })";
    const auto result = parse (profileText (juce::String (a) + ", " + b + ", " + c));
    EXPECT_TRUE (result.profile) << result.error;
}

struct InitFrameCase
{
    const char* name;
    const char* frame;
    const char* problem;  // empty: kept
};

class MidiInitFrame : public testing::TestWithParam<InitFrameCase>
{
};

// A malformed init frame is left out with its reason; the profile and its other frames stay.
TEST_P (MidiInitFrame, IsKeptOnlyWhenItIsOneWellFormedMessage)
{
    // A good frame always precedes the one under test, so the count is 2 when that one is kept and
    // 1 when it is dropped. A count of 0 would show that a bad frame had taken its neighbour with
    // it.
    const auto result = parse (profileText (playButton, "", juce::String (R"("init": [[144, 1, 2], )") + GetParam().frame + "]"));
    ASSERT_TRUE (result.profile) << result.error;
    const bool kept = juce::String (GetParam().problem).isEmpty();
    EXPECT_EQ (result.profile->initFrames.size(), kept ? 2u : 1u);
    if (kept)
        EXPECT_TRUE (result.skippedInit.isEmpty());
    else
        ASSERT_EQ (result.skippedInit.size(), 1) << result.skippedInit.joinIntoString ("; ");
    // Index 0 exists here: the ASSERT above has already ended a case whose list does not hold
    // exactly one entry.
    if (! kept)
        EXPECT_TRUE (result.skippedInit[0].contains (GetParam().problem)) << result.skippedInit[0];
}

// The status byte decides the length: 144 (note on) and 242 (song position) take 3 bytes, 192
// (program change) 2 and 248 (clock) 1. System exclusive runs from 240 to a closing 247, with data
// bytes of at most 127 between them. A lone 247 and the undefined 244 begin no message. 128 and
// 200 fit in a byte but not in a data byte, while 256 is no byte at all, hence the different
// reasons.
INSTANTIATE_TEST_SUITE_P (
    Frames, MidiInitFrame,
    testing::Values (InitFrameCase { "NoteOn", "[145, 60, 127]", "" },
                     InitFrameCase { "ProgramChange", "[192, 5]", "" },
                     InitFrameCase { "Clock", "[248]", "" },
                     InitFrameCase { "SongPosition", "[242, 0, 64]", "" },
                     InitFrameCase { "SystemExclusive", "[240, 125, 1, 2, 247]", "" },
                     InitFrameCase { "Empty", "[]", "is empty" },
                     InitFrameCase { "NoStatusFirst", "[64, 1, 2]", "status byte" },
                     InitFrameCase { "NoteOnCutShort", "[144, 60]", "needs 3" },
                     InitFrameCase { "ProgramChangeTooLong", "[192, 5, 6]", "needs 2" },
                     InitFrameCase { "ClockWithData", "[248, 1]", "needs 1" },
                     InitFrameCase { "DataByteAbove127", "[144, 60, 128]", "above 127" },
                     InitFrameCase { "ExclusiveDataAbove127", "[240, 125, 200, 247]", "above 127" },
                     InitFrameCase { "ExclusiveWithoutItsEnd", "[240, 125, 1]", "end byte" },
                     InitFrameCase { "EndOfExclusiveAlone", "[247]", "begins no message" },
                     InitFrameCase { "UndefinedStatus", "[244]", "begins no message" },
                     InitFrameCase { "ValueAboveAByte", "[144, 60, 256]", "not a byte" },
                     InitFrameCase { "NotAnArray", "144", "not an array" }),
    [] (const testing::TestParamInfo<InitFrameCase>& info) { return std::string (info.param.name); });

//==============================================================================
MidiControllerProfile profileNamed (const juce::String& name, juce::StringArray models, juce::StringArray excluded = {})
{
    // Goes round the parser, so nothing here trims the models or lowers their case; callers write
    // them in the form the parser would have produced.
    MidiControllerProfile profile;
    profile.name = name;
    profile.models = models;
    profile.excludedModels = excluded;
    return profile;
}

struct MatchCase
{
    const char* name;
    const char* deviceName;
    const char* profile;  // empty: none
};

class MidiProfileMatch : public testing::TestWithParam<MatchCase>
{
};

TEST_P (MidiProfileMatch, PicksTheLongestWholeWordModel)
{
    // beta Pads is added before Alpha Pads and Bravo Keys, so simply taking the first of two
    // equally long matches would fail the rows about ties.
    MidiControllerProfiles profiles;
    ASSERT_TRUE (profiles.add (profileNamed ("Zed Mixer", { "mx" })));
    ASSERT_TRUE (profiles.add (profileNamed ("Acme Two", { "mx 2" }, { "remote" })));
    ASSERT_TRUE (profiles.add (profileNamed ("beta Pads", { "grid" })));
    ASSERT_TRUE (profiles.add (profileNamed ("Alpha Pads", { "pad9", "pad9" })));  // a repeat inside one profile is allowed
    ASSERT_TRUE (profiles.add (profileNamed ("Bravo Keys", { "keys" })));
    // Some device names hold UTF-8 bytes beyond ASCII, and the plain char pointer constructor of
    // juce::String is meant for ASCII only.
    const auto* found = profiles.find (juce::String::fromUTF8 (GetParam().deviceName));
    const juce::String expected = GetParam().profile;
    EXPECT_EQ (found != nullptr ? found->name : juce::String(), expected);
}

// In "Acme MX 2" both mx and mx 2 match and the longer wins; with Remote in the name, Acme Two is
// ruled out and the shorter match takes over. In "Grid pad9" both models have 4 characters, so the
// profile names decide, Alpha before beta. In "GRID keys" beta would come before Bravo if case
// were ignored, but upper case letters sort first. The bytes c3 a9 are an accented e, a letter
// that joins onto mx, while e2 80 94 is a dash, which bounds a word.
INSTANTIATE_TEST_SUITE_P (
    Names, MidiProfileMatch,
    testing::Values (MatchCase { "WordFollowedBySpace", "Acme MX Deck", "Zed Mixer" },
                     MatchCase { "FollowedByADigit", "Acme MX2", "" },
                     MatchCase { "InsideAWord", "Remix Station", "" },
                     MatchCase { "LaterWholeWordOccurrence", "MXR MX", "Zed Mixer" },
                     MatchCase { "PunctuationBounds", "acme-(mx)", "Zed Mixer" },
                     MatchCase { "NonAsciiLetterIsAWordCharacter", "Acme \xc3\xa9mx", "" },
                     MatchCase { "NonAsciiDashIsNot", "Acme\xe2\x80\x94mx", "Zed Mixer" },
                     MatchCase { "LongerModelWins", "Acme MX 2", "Acme Two" },
                     MatchCase { "ExcludedModelVetoesItsProfile", "Acme MX 2 Remote", "Zed Mixer" },
                     MatchCase { "EqualLengthsGoToTheNameSortingFirst", "Grid pad9", "Alpha Pads" },
                     MatchCase { "UpperCaseSortsFirst", "GRID keys", "Bravo Keys" },
                     MatchCase { "NothingMatches", "Keyboard", "" }),
    [] (const testing::TestParamInfo<MatchCase>& info) { return std::string (info.param.name); });

TEST (MidiControllerProfiles, RefuseAProfileRepeatingAnotherOnesModel)
{
    MidiControllerProfiles profiles;
    EXPECT_TRUE (profiles.add (profileNamed ("One", { "mx", "mx" })));
    // One shared model is enough to refuse the whole profile, although its other model is new, so
    // the collection still holds one.
    EXPECT_FALSE (profiles.add (profileNamed ("Two", { "deck", "mx" })));
    EXPECT_EQ (profiles.all().size(), 1u);
}

TEST (MidiControllerProfileFolder, SkipsInvalidAndDuplicateFilesAndLogsEach)
{
    test::TestLog log;
    test::ScopedTemporaryFolder folder ("quorvalen-midi-profiles-");
    ASSERT_TRUE (folder.folder.getChildFile ("good.json").replaceWithText (profileText()));
    // Differs from the model in good.json only in case, which the reader lowers, so the two
    // collide.
    ASSERT_TRUE (folder.folder.getChildFile ("again.json").replaceWithText (profileText (playButton, "", "", R"(["ACME MX"])")));
    ASSERT_TRUE (folder.folder.getChildFile ("broken.json").replaceWithText ("{ \"name\": "));
    // Valid apart from a note-on frame with 2 of its 3 bytes. A model of its own keeps it clear of
    // the duplicate check, so only the frame is lost.
    ASSERT_TRUE (folder.folder.getChildFile ("bad-frame.json").replaceWithText (
        profileText (playButton, "", R"("init": [[144, 60]])", R"(["other"])")));
    // This file and the one in the subfolder both hold valid profiles with models of their own.
    // Only the extension and the place keep them out, which the two find calls confirm by coming
    // back null.
    ASSERT_TRUE (folder.folder.getChildFile ("notes.txt").replaceWithText (profileText (playButton, "", "", R"(["txt"])")));
    ASSERT_TRUE (folder.folder.getChildFile ("sub").createDirectory());
    ASSERT_TRUE (folder.folder.getChildFile ("sub/deep.json").replaceWithText (profileText (playButton, "", "", R"(["deep"])")));

    const auto profiles = MidiControllerProfiles::loadFrom (folder.folder);
    EXPECT_EQ (profiles.all().size(), 2u);  // good or again (whichever came first), and bad-frame without its frame
    EXPECT_EQ (log.count ({ "invalid MIDI controller profile: broken.json" }), 1);
    EXPECT_EQ (log.count ({ "duplicate model in MIDI controller profile: " }), 1);
    EXPECT_EQ (log.count ({ "bad-frame.json", "init frame 0", "needs 3" }), 1);
    EXPECT_EQ (profiles.find ("txt"), nullptr);
    EXPECT_EQ (profiles.find ("deep"), nullptr);
    EXPECT_TRUE (MidiControllerProfiles::loadFrom (folder.folder.getChildFile ("missing")).all().empty());
}

/** Loads the folder on a thread of its own: a load that blocks fails the
    case instead of holding the run. `release` frees what the load waits on. */
std::optional<MidiControllerProfiles> loadWithin (const juce::File& folder, const std::function<void()>& release)
{
    // The launch::async policy forces a real thread; a deferred load would run only inside get or
    // wait, and wait_for could not time it. The folder is captured by value, so the thread works
    // on its own copy.
    auto loading = std::async (std::launch::async, [folder] { return MidiControllerProfiles::loadFrom (folder); });
    if (loading.wait_for (std::chrono::seconds (20)) == std::future_status::ready)
        return loading.get();
    // This has to come before the wait. The wait has no limit, and even without it the destructor
    // of a future from std::async blocks until its thread ends, so a load that is still stuck
    // would hang the run here.
    release();
    loading.wait();
    return std::nullopt;
}

// Only the folder's own regular files are profiles: a symlink is not read,
// whatever it points at (here a profile elsewhere), and a FIFO, a file
// larger than any profile or a text nested without end is refused unread or
// unparsed, so none can hold, exhaust or crash the message thread.
TEST (MidiControllerProfileFolder, ReadsOnlyItsOwnRegularFilesOfBoundedSizeAndDepth)
{
    test::TestLog log;
    test::ScopedTemporaryFolder folder ("quorvalen-midi-profiles-");
    test::ScopedTemporaryFolder elsewhere ("quorvalen-midi-elsewhere-");
    const auto& here = folder.folder;
    ASSERT_TRUE (here.getChildFile ("good.json").replaceWithText (profileText()));
    const auto linked = elsewhere.folder.getChildFile ("linked.json");
    // A valid profile with a model of its own, so following the link would raise the number of
    // loaded profiles to 2.
    ASSERT_TRUE (linked.replaceWithText (profileText (playButton, "", "", R"(["linked"])")));
    ASSERT_TRUE (linked.createSymbolicLink (here.getChildFile ("linked.json"), true));
    const auto fifo = here.getChildFile ("pipe.json");
    // Opening a FIFO for reading normally blocks until some writer opens it, and this test opens
    // it for writing only once the load has run out of time.
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto huge = here.getChildFile ("huge.json");
    ASSERT_TRUE (huge.replaceWithText (profileText (playButton, "", "", R"(["huge"])")));
    // Truncating to a larger size extends the file with zeros: it becomes 64 * 2^20 = 67108864
    // bytes, although only a short profile text was written.
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), juce::int64 (64) << 20), 0);
    // The file comes to only 200,000 characters, so it is the nesting that counts: a parser that
    // calls itself for each bracket would go 100,000 calls deep.
    const int depth = 100'000;
    ASSERT_TRUE (here.getChildFile ("deep.json").replaceWithText (juce::String::repeatedString ("[", depth)
                                                                    + juce::String::repeatedString ("]", depth)));

    // The release step runs only when the load has not finished in time. Opening for writing
    // blocks in its turn until there is a reader, which is the case when the load is stuck in its
    // own open.
    const auto profiles = loadWithin (here, [&fifo]
                                      {
                                          // A writer lets the blocked open go on.
                                          const int writer = ::open (fifo.getFullPathName().toRawUTF8(), O_WRONLY);
                                          if (writer >= 0)
                                              ::close (writer);
                                      });
    ASSERT_TRUE (profiles.has_value()) << "the load waited on a FIFO";
    ASSERT_EQ (profiles->all().size(), 1u);
    EXPECT_EQ (profiles->all()[0].models, juce::StringArray ({ "acme mx" }));
    // Each refused file leaves one log line. The symlink is passed over silently instead, so its
    // count below is 0.
    for (const auto* name : { "pipe.json", "huge.json", "deep.json" })
        EXPECT_EQ (log.count ({ "invalid MIDI controller profile: " + juce::String (name) }), 1) << name;
    EXPECT_EQ (log.count ({ "linked.json" }), 0);
}

// The shipped profiles, as the build put them beside the executable, are the
// examples a profile author copies: each loads cleanly, and between them they
// use every encoding, control and output purpose.
TEST (MidiControllerProfileFolder, ShippedProfilesLoadAndUseEveryEncodingControlAndPurpose)
{
    test::TestLog log;
    // Looks beside the backend executable named by the build macro, not in the source tree, so the
    // profiles must have been copied there before this runs.
    const auto folder = juce::File (QUORVALEN_BACKEND_EXE).getSiblingFile ("midi-mappings");
    // Lists the files without the loader, and without subfolders, to get the number that must
    // load. Fewer profiles than files means that at least one was refused.
    const auto files = folder.findChildFiles (juce::File::findFiles, false, "*.json");
    const auto profiles = MidiControllerProfiles::loadFrom (folder);
    ASSERT_GE (files.size(), 2);
    EXPECT_EQ ((int) profiles.all().size(), files.size());
    // A profile can load and still lose an init frame, so the log is checked as well as the number
    // of profiles.
    EXPECT_EQ (log.count ({ "midi" }), 0) << log.lines().joinIntoString ("\n");

    // Sets keep distinct values only, so their sizes tell how many different kinds the profiles
    // use between them; no single profile has to cover them all.
    std::set<int> encodings, controls, purposes;
    bool emptyOutputsWithInit = false;
    for (const auto& profile : profiles.all())
    {
        for (const auto& mapping : profile.inputs)
        {
            encodings.insert ((int) mapping.encoding);
            controls.insert ((int) mapping.action);
            if (mapping.shiftedAction)
                controls.insert ((int) *mapping.shiftedAction);
            if (mapping.touchedAction)
                controls.insert ((int) *mapping.touchedAction);
        }
        for (const auto& output : profile.outputs)
            purposes.insert ((int) output.purpose);
        emptyOutputsWithInit = emptyOutputsWithInit || (profile.outputs.empty() && ! profile.initFrames.empty());
    }
    // The 7 and the 5 are written out, so a new encoding or purpose means raising the number here
    // as well as using it in a shipped profile. The number of controls follows midiControlCount.
    EXPECT_EQ (encodings.size(), 7u);
    EXPECT_EQ (controls.size(), (size_t) midiControlCount);
    EXPECT_EQ (purposes.size(), 5u);
    EXPECT_TRUE (emptyOutputsWithInit);
}
} // namespace
} // namespace quorvalen
