// The payload rules every SCRATCH request shares, read from the JSON text the
// bridge receives: the protocol version, the session id, the open request's
// one source and each control's keys and ranges.

#include "scratch/ScratchRequestReaders.h"

#include "core/BoundedJson.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

namespace quorvalen
{
namespace
{
// Turns a row's literal JSON into the value the readers take. A parse failure is reported with the
// text itself, so a slip in a row's JSON is not mistaken for a reader's refusal.
juce::var parsed (const char* json)
{
    juce::var value;
    // EXPECT and not ASSERT, because a fatal gtest assertion needs a function that returns void.
    // After a failure the caller still gets `value` as the parse left it.
    EXPECT_TRUE (parseJsonBounded (juce::String (json), value, 16).wasOk()) << json;
    return value;
}

//==============================================================================
struct VersionCase
{
    const char* name;
    const char* json;
    bool passes;
};

class ScratchProtocolVersion : public testing::TestWithParam<VersionCase> {};

// A row's verdict is checked twice: by the version check itself, and by the session id's reader on
// the same payload with a valid id added. With the id good in both cases, a refusal there can come
// from the version alone.
TEST_P (ScratchProtocolVersion, PassesOnlyForTheNumberOne)
{
    const auto& row = GetParam();
    const auto payload = parsed (row.json);
    EXPECT_EQ (checkScratchProtocolVersion (payload), row.passes);
    // The session id's reader stands on the version's check.
    auto withId = payload.clone();
    // A juce::var shares its object with its copies, so the id is set on a clone and `payload`
    // stays as parsed. The array row holds no object, gets no id and is expected to be refused
    // anyway.
    if (auto* object = withId.getDynamicObject())
        object->setProperty ("sessionId", "s1");
    EXPECT_EQ (readScratchSessionId (withId).has_value(), row.passes);
}

// The text "1" and the boolean true would both become 1 if the value were just converted to an
// int, so these rows hold the check to the value's type as well as its size. 1.0 equals 1 and
// passes.
INSTANTIATE_TEST_SUITE_P (Rows, ScratchProtocolVersion,
                          testing::Values (VersionCase { "Integer", R"({"protocolVersion": 1})", true },
                                           VersionCase { "Fraction", R"({"protocolVersion": 1.0})", true },
                                           VersionCase { "Text", R"({"protocolVersion": "1"})", false },
                                           VersionCase { "Boolean", R"({"protocolVersion": true})", false },
                                           VersionCase { "Two", R"({"protocolVersion": 2})", false },
                                           VersionCase { "Missing", R"({"sessionId": "s1"})", false },
                                           VersionCase { "Null", R"({"protocolVersion": null})", false },
                                           VersionCase { "AnArray", R"([1])", false }),
                          test::rowName);

// The number 7 would read as "7" through a plain toString, yet it has to be refused like the empty
// and the absent id. The version is valid throughout, so the id decides.
TEST (ScratchSessionIdReader, WantsANonEmptyString)
{
    EXPECT_EQ (readScratchSessionId (parsed (R"({"protocolVersion": 1, "sessionId": "abc"})")), juce::String ("abc"));
    EXPECT_FALSE (readScratchSessionId (parsed (R"({"protocolVersion": 1, "sessionId": ""})")));
    EXPECT_FALSE (readScratchSessionId (parsed (R"({"protocolVersion": 1, "sessionId": 7})")));
    EXPECT_FALSE (readScratchSessionId (parsed (R"({"protocolVersion": 1})")));
}

//==============================================================================
struct OpenCase
{
    const char* name;
    const char* json;
    const char* clipId;  // null: refused
    // Empty when the clip is the source. Refused rows leave it null, and the test doesn't read it
    // for them.
    const char* libraryItemId;
};

class ScratchSessionOpenReader : public testing::TestWithParam<OpenCase> {};

// A null `clipId` in the row marks a refusal, so an accepted row without a clip must say ""
// instead.
TEST_P (ScratchSessionOpenReader, TakesExactlyOneSource)
{
    const auto& row = GetParam();
    const auto open = parseScratchSessionOpen (parsed (row.json));
    ASSERT_EQ (open.has_value(), row.clipId != nullptr);
    // A refused row gets past the assertion above with no value to look into, so the fields are
    // compared under this check.
    if (open)
    {
        EXPECT_EQ (open->clipId, juce::String (row.clipId));
        EXPECT_EQ (open->libraryItemId, juce::String (row.libraryItemId));
    }
}

// An empty id counts as absent: beside "i1" it leaves one source and the open passes, while two
// empty ids leave none and it fails. Two real ids are refused, with neither taken before the
// other. The last row shows that the version is checked here too.
INSTANTIATE_TEST_SUITE_P (
    Rows, ScratchSessionOpenReader,
    testing::Values (OpenCase { "Clip", R"({"protocolVersion": 1, "clipId": "c1"})", "c1", "" },
                     OpenCase { "LibraryItem", R"({"protocolVersion": 1, "libraryItemId": "i1"})", "", "i1" },
                     OpenCase { "EmptyClipBesideAnItem", R"({"protocolVersion": 1, "clipId": "", "libraryItemId": "i1"})", "", "i1" },
                     OpenCase { "Both", R"({"protocolVersion": 1, "clipId": "c1", "libraryItemId": "i1"})", nullptr, nullptr },
                     OpenCase { "BothEmpty", R"({"protocolVersion": 1, "clipId": "", "libraryItemId": ""})", nullptr, nullptr },
                     OpenCase { "ANumberIsNoId", R"({"protocolVersion": 1, "clipId": 5})", nullptr, nullptr },
                     OpenCase { "NoVersion", R"({"clipId": "c1"})", nullptr, nullptr }),
    test::rowName);

//==============================================================================
/** A control row: the JSON's keys after the common ones, and what the parse
    gives (nothing when `parses` is false). */
struct ControlCase
{
    const char* name;
    const char* keys;
    bool parses;
    // The defaults from here on are also expectations: an accepted row that doesn't set a field
    // requires the parse to leave it at this value. "Play", for example, expects no deck, a
    // position of 0 and a gain of 1.
    ScratchAction action = ScratchAction::play;
    std::optional<int> deck {};
    juce::int64 positionUs = 0;
    // Gain rests at 1.0 where the others rest at 0, so a control that carries no gain reads as
    // full level and not as silence.
    double deltaTurns = 0.0, clientTimeMs = 0.0, crossfader = 0.0, gain = 1.0;
    bool touched = false, enabled = false;
};

// The expected fields keep their defaults, which the test doesn't compare for a refused row.
ControlCase refused (const char* name, const char* keys) { return { name, keys, false }; }

// Sets the action and leaves the rest at the defaults; a row whose keys carry values fills in the
// matching fields afterwards.
ControlCase accepted (const char* name, const char* keys, ScratchAction action)
{
    ControlCase row { name, keys, true };
    row.action = action;
    return row;
}

class ScratchControlReader : public testing::TestWithParam<ControlCase> {};

// Puts a valid version and session id before the row's own keys, so that a refusal is down to
// those keys. An accepted control is then compared field by field, including the ones its action
// doesn't use.
TEST_P (ScratchControlReader, ReadsTheKeysOfItsActionWithinTheirRanges)
{
    const auto& row = GetParam();
    // The prefix ends in a comma, so `keys` has to hold at least one key or the text is not valid
    // JSON.
    const auto json = juce::String (R"({"protocolVersion": 1, "sessionId": "s1", )") + row.keys + "}";
    const auto control = parseScratchControl (parsed (json.toRawUTF8()));
    ASSERT_EQ (control.has_value(), row.parses) << json;
    if (! control)
        return;
    EXPECT_EQ (control->sessionId, "s1");
    // The parsed control holds its action as an int, hence the cast of the row's enum value.
    EXPECT_EQ (control->action, static_cast<int> (row.action));
    EXPECT_EQ (control->deck, row.deck);
    EXPECT_EQ (control->positionUs, row.positionUs);
    // Exact comparison works for these doubles because the accepted rows use values such as 0.25,
    // 0.5, 12.5 and 8, which binary floating point holds without rounding.
    EXPECT_EQ (control->deltaTurns, row.deltaTurns);
    EXPECT_EQ (control->clientTimeMs, row.clientTimeMs);
    EXPECT_EQ (control->crossfader, row.crossfader);
    EXPECT_EQ (control->gain, row.gain);
    EXPECT_EQ (control->touched, row.touched);
    EXPECT_EQ (control->enabled, row.enabled);
}

std::vector<ControlCase> controlRows()
{
    // Refused rows mostly sit one step outside a rule: 8.0001 turns against a limit of 8, 1.01
    // against 1, deck 3 against two decks. Others give the right value in the wrong type, such as
    // deck "1" or touched 1, and must not be converted.
    std::vector<ControlCase> rows {
        accepted ("Play", R"("action": "play")", ScratchAction::play),
        accepted ("RecordStop", R"("action": "recordStop")", ScratchAction::recordStop),
        refused ("ActionNamesAreCaseSensitive", R"("action": "Play")"),
        refused ("UnknownAction", R"("action": "rewind")"),
        refused ("ActionByNumber", R"("action": 0)"),
        refused ("SeekFraction", R"("action": "seek", "positionUs": 1.5)"),
        refused ("SeekNegative", R"("action": "seek", "positionUs": -1)"),
        refused ("SeekPastTwoToThe53", R"("action": "seek", "positionUs": 9007199254740992)"),
        // Far beyond any integer: refused in floating point, never converted.
        refused ("SeekHuge", R"("action": "seek", "positionUs": 1e300)"),
        refused ("SeekWithoutPosition", R"("action": "seek")"),
        refused ("MovePastTheLimit", R"("action": "platterMove", "deck": 1, "deltaTurns": 8.0001)"),
        refused ("MoveBackPastTheLimit", R"("action": "platterMove", "deck": 1, "deltaTurns": -8.0001)"),
        refused ("MoveOnDeckThree", R"("action": "platterMove", "deck": 3, "deltaTurns": 0.1)"),
        refused ("MoveOnDeckAsText", R"("action": "platterMove", "deck": "1", "deltaTurns": 0.1)"),
        refused ("MoveWithoutDeck", R"("action": "platterMove", "deltaTurns": 0.1)"),
        refused ("MoveWithoutDelta", R"("action": "platterMove", "deck": 1)"),
        refused ("TouchWithANumber", R"("action": "platterTouch", "deck": 1, "touched": 1)"),
        refused ("TouchWithoutFlag", R"("action": "platterTouch", "deck": 2)"),
        refused ("CrossfaderPastOne", R"("action": "crossfader", "value": 1.01)"),
        refused ("CrossfaderBelowZero", R"("action": "crossfader", "value": -0.01)"),
        refused ("CrossfaderAsText", R"("action": "crossfader", "value": "0.5")"),
        refused ("GainWithoutValue", R"("action": "backingGain")"),
        refused ("LoopWithText", R"("action": "backingLoop", "enabled": "true")"),
    };

    // 2^53 - 1 is the largest position taken. At 2^53 a double can no longer tell an integer from
    // the next one up, and the row for 9007199254740992 is refused.
    auto seek = accepted ("SeekToTwoToThe53MinusOne", R"("action": "seek", "positionUs": 9007199254740991)", ScratchAction::seek);
    seek.positionUs = 9007199254740991;
    rows.push_back (seek);

    // The limit itself is allowed, and a whole number in the JSON serves for a fractional field.
    auto limit = accepted ("MoveAtTheLimit", R"("action": "platterMove", "deck": 1, "deltaTurns": 8)", ScratchAction::platterMove);
    limit.deck = 1;
    limit.deltaTurns = 8.0;
    rows.push_back (limit);

    // A deck written as 1.0 is still deck 1, unlike 1.5 for a position, which has a fraction to
    // lose. The delta covers the limit in the backward direction.
    auto move = accepted ("MoveOnDeckOnePointZero",
                          R"("action": "platterMove", "deck": 1.0, "deltaTurns": -8, "clientTimeMs": 12.5)",
                          ScratchAction::platterMove);
    move.deck = 1;
    move.deltaTurns = -8.0;
    move.clientTimeMs = 12.5;
    rows.push_back (move);

    // A negative client time doesn't refuse the move. `clientTimeMs` is left at its default here,
    // so -5 has to come out as 0 while the deck and the delta are kept.
    auto early = accepted ("MoveWithANegativeClientTime", R"("action": "platterMove", "deck": 2, "deltaTurns": 0.25, "clientTimeMs": -5)",
                           ScratchAction::platterMove);
    early.deck = 2;
    early.deltaTurns = 0.25;
    rows.push_back (early);

    auto touch = accepted ("Touch", R"("action": "platterTouch", "deck": 2, "touched": true)", ScratchAction::platterTouch);
    touch.deck = 2;
    touch.touched = true;
    rows.push_back (touch);

    auto fader = accepted ("CrossfaderAtOne", R"("action": "crossfader", "value": 1)", ScratchAction::crossfader);
    fader.crossfader = 1.0;
    rows.push_back (fader);

    // The JSON key is "value" for the crossfader and both gains, and the action decides which
    // field receives it. Here `crossfader` must stay 0.
    auto backing = accepted ("BackingGain", R"("action": "backingGain", "value": 0.5)", ScratchAction::backingGain);
    backing.gain = 0.5;
    rows.push_back (backing);

    // Zero is within the range, and it differs from the default of 1.0, so the row also proves
    // that the value was read.
    auto scratchGain = accepted ("ScratchGainSilent", R"("action": "scratchGain", "value": 0)", ScratchAction::scratchGain);
    scratchGain.gain = 0.0;
    rows.push_back (scratchGain);

    auto loop = accepted ("LoopOn", R"("action": "backingLoop", "enabled": true)", ScratchAction::backingLoop);
    loop.enabled = true;
    rows.push_back (loop);
    return rows;
}

INSTANTIATE_TEST_SUITE_P (Rows, ScratchControlReader, testing::ValuesIn (controlRows()), test::rowName);

// The parameterised tests above register under the "Rows/" prefix, so this plain test can use the
// same suite name. The first payload is complete; the others each spoil one thing: an empty id,
// version 2, no id.
TEST (ScratchControlReader, WantsTheSessionAndTheVersion)
{
    EXPECT_TRUE (parseScratchControl (parsed (R"({"protocolVersion": 1, "sessionId": "s", "action": "pause"})")));
    EXPECT_FALSE (parseScratchControl (parsed (R"({"protocolVersion": 1, "sessionId": "", "action": "pause"})")));
    EXPECT_FALSE (parseScratchControl (parsed (R"({"protocolVersion": 2, "sessionId": "s", "action": "pause"})")));
    EXPECT_FALSE (parseScratchControl (parsed (R"({"protocolVersion": 1, "action": "pause"})")));
}

} // namespace
} // namespace quorvalen
