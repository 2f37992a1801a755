/*
 * Runs the payload field readers over one table of JSON payloads and checks both what they return
 * and what they log, then checks the warp mode names and the double-to-int clamp. A row passes
 * through parsePayload and runReader, which turn the readers' different return types into one
 * optional juce::var. The parameterised test compares that value only, while a single plain test
 * walks the same rows again and compares the text each one adds to the log file. A new row
 * therefore needs its expected value and its expected warning.
 */
#include "core/Logger.h"
#include "core/PayloadReaders.h"
#include "engine/WarpMode.h"
#include "support/ParamNames.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <limits>

namespace quorvalen
{
namespace
{
// Picks the reader a row exercises. An enumerator without a case in runReader would fall through
// to std::nullopt there, and a row that expects nothing would then pass without any reader being
// called.
enum class Reader
{
    requiredString,
    requiredNonEmptyString,
    requiredNumber,
    requiredStringArray,
    optionalString,
    optionalBool,
    optionalNumber,
    optionalWarpMode,
    lenientString,
    lenientBool,
    lenientNumber,
    convertedBool,
    convertedNumber
};

struct ReaderCase
{
    const char* name;
    const char* payloadJson;
    const char* field;
    Reader reader;
    // Written as JSON, so a string result needs its own quotes inside the literal; two quotes
    // alone mean an empty string that was accepted, which differs from nullptr.
    const char* expectedJson;  // nullptr: the reader returns nothing
    // Holds only the end of the log line; the log test puts the [bridge] tag in front and matches
    // it with endsWith, so the text must run to the line's last character.
    const char* warning;       // nullptr: nothing is logged

    // GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
    // failing row would show up as raw bytes.
    friend void PrintTo (const ReaderCase& c, std::ostream* os);
};

// Brings the readers' results to one type while keeping an empty optional empty. Turning it into a
// void var instead would make a refused field look like a value that was read.
template <typename T>
std::optional<juce::var> asVar (const std::optional<T>& value)
{
    if (! value)
        return std::nullopt;

    if constexpr (std::is_same_v<T, juce::StringArray>)
    {
        // Copies the items in order into an array var, the form in which the expected JSON list is
        // parsed, so the comparison covers both order and count. For the ids a, b, a the row
        // expects two items, a and then b.
        juce::Array<juce::var> items;
        for (const auto& item : *value)
            items.add (item);
        return juce::var (items);
    }
    else
    {
        return juce::var (*value);
    }
}

std::optional<juce::var> runReader (Reader reader, const juce::var& payload, const char* field)
{
    switch (reader)
    {
        case Reader::requiredString:         return asVar (readRequiredString (payload, field));
        case Reader::requiredNonEmptyString: return asVar (readRequiredNonEmptyString (payload, field));
        case Reader::requiredNumber:         return asVar (readRequiredNumber (payload, field));
        case Reader::requiredStringArray:    return asVar (readRequiredStringArray (payload, field));
        case Reader::optionalString:         return asVar (readOptionalString (payload, field));
        case Reader::optionalBool:           return asVar (readOptionalBool (payload, field));
        case Reader::optionalNumber:         return asVar (readOptionalNumber (payload, field));
        case Reader::optionalWarpMode:       return asVar (readOptionalWarpMode (payload, field));
        case Reader::lenientString:          return asVar (readLenientString (payload, field));
        case Reader::lenientBool:            return asVar (readLenientBool (payload, field));
        case Reader::lenientNumber:          return asVar (readLenientNumber (payload, field));
        // The converting readers return a plain value for any input, so their result is wrapped
        // directly and is never empty. Rows that use them must therefore carry an expectedJson,
        // even for an absent field, where the table expects false or 0.
        case Reader::convertedBool:          return juce::var (readConvertedBool (payload, field));
        case Reader::convertedNumber:        return juce::var (readConvertedNumber (payload, field));
    }

    return std::nullopt;
}

// fromString, unlike parse, also takes a bare string or null at the top level.
juce::var parsePayload (const ReaderCase& c)
{
    return juce::JSON::fromString (c.payloadJson);
}

const char* readerName (Reader reader)
{
    switch (reader)
    {
        case Reader::requiredString:         return "readRequiredString";
        case Reader::requiredNonEmptyString: return "readRequiredNonEmptyString";
        case Reader::requiredNumber:         return "readRequiredNumber";
        case Reader::requiredStringArray:    return "readRequiredStringArray";
        case Reader::optionalString:         return "readOptionalString";
        case Reader::optionalBool:           return "readOptionalBool";
        case Reader::optionalNumber:         return "readOptionalNumber";
        case Reader::optionalWarpMode:       return "readOptionalWarpMode";
        case Reader::lenientString:          return "readLenientString";
        case Reader::lenientBool:            return "readLenientBool";
        case Reader::lenientNumber:          return "readLenientNumber";
        case Reader::convertedBool:          return "readConvertedBool";
        case Reader::convertedNumber:        return "readConvertedNumber";
    }

    return "?";
}

// Builds text that reads like the failing call. The IdEmpty row gives readRequiredNonEmptyString
// ({"trackId": ""}, "trackId").
std::string describe (const ReaderCase& c)
{
    return std::string (readerName (c.reader)) + " (" + c.payloadJson + ", \"" + c.field + "\")";
}

// Streaming a null const char* is undefined behaviour, so a row without an expected value prints
// the word nothing instead.
void PrintTo (const ReaderCase& c, std::ostream* os)
{
    *os << describe (c) << " -> " << (c.expectedJson != nullptr ? c.expectedJson : "nothing");
}

// Valid JSON whose top level is not an object. Rows pick these by index, so the order matters. The
// string repeats a field name that rows ask for, to show that the payload itself is not taken for
// the field.
constexpr const char* notObjects[] = { "null", "[1, 2]", "\"trackId\"" };

// Integers beyond 2147483647, such as 3000000000, are held as int64 in the parsed var, unlike 3.
// For the converted rows, juce::var treats text as true when its leading integer is non-zero or
// when it is true or yes after trimming and ignoring case: "2" and " YES " give true, "on" gives
// false. Number text is read from its start, so "90bpm" gives 90 and "fast" gives 0; "1e999" and
// "nan" are expected as 0 too.
const ReaderCase readerCases[] = {
    // Strings: empty is fine for the plain reader; JSON null is present but no string.
    { "RequiredStringPresent", R"({"name": "abc"})", "name", Reader::requiredString, R"("abc")", nullptr },
    { "RequiredStringEmpty", R"({"name": ""})", "name", Reader::requiredString, R"("")", nullptr },
    { "RequiredStringNumber", R"({"name": 5})", "name", Reader::requiredString, nullptr, "field 'name' missing or non-string; envelope ignored" },
    { "RequiredStringNull", R"({"name": null})", "name", Reader::requiredString, nullptr, "field 'name' missing or non-string; envelope ignored" },
    { "RequiredStringMissing", R"({"other": "abc"})", "name", Reader::requiredString, nullptr, "field 'name' missing or non-string; envelope ignored" },

    // Ids: the empty string and a non-string get different warnings; no trimming.
    { "IdPresent", R"({"trackId": "t1"})", "trackId", Reader::requiredNonEmptyString, R"("t1")", nullptr },
    { "IdBlankIsKept", R"({"trackId": " "})", "trackId", Reader::requiredNonEmptyString, R"(" ")", nullptr },
    { "IdEmpty", R"({"trackId": ""})", "trackId", Reader::requiredNonEmptyString, nullptr, "field 'trackId' is empty; envelope ignored" },
    { "IdNumber", R"({"trackId": 5})", "trackId", Reader::requiredNonEmptyString, nullptr, "field 'trackId' missing or non-string; envelope ignored" },
    { "IdMissing", R"({})", "trackId", Reader::requiredNonEmptyString, nullptr, "field 'trackId' missing or non-string; envelope ignored" },

    // Numbers: 32-bit, 64-bit and floating point all arrive as double.
    { "NumberInt", R"({"gain": 3})", "gain", Reader::requiredNumber, "3", nullptr },
    { "NumberInt64", R"({"gain": 3000000000})", "gain", Reader::requiredNumber, "3000000000", nullptr },
    { "NumberNegativeInt64", R"({"gain": -3000000000})", "gain", Reader::requiredNumber, "-3000000000", nullptr },
    { "NumberDouble", R"({"gain": 2.5})", "gain", Reader::requiredNumber, "2.5", nullptr },
    { "NumberAsString", R"({"gain": "3"})", "gain", Reader::requiredNumber, nullptr, "field 'gain' missing or non-numeric; envelope ignored" },
    { "NumberAsBool", R"({"gain": true})", "gain", Reader::requiredNumber, nullptr, "field 'gain' missing or non-numeric; envelope ignored" },
    { "NumberNull", R"({"gain": null})", "gain", Reader::requiredNumber, nullptr, "field 'gain' missing or non-numeric; envelope ignored" },
    { "NumberInArray", R"({"gain": [3]})", "gain", Reader::requiredNumber, nullptr, "field 'gain' missing or non-numeric; envelope ignored" },
    { "NumberInObject", R"({"gain": {"v": 3}})", "gain", Reader::requiredNumber, nullptr, "field 'gain' missing or non-numeric; envelope ignored" },

    // String arrays: duplicates collapse case-sensitively in first-seen order;
    // one bad item refuses the whole array.
    { "StringArrayDuplicatesCollapse", R"({"ids": ["a", "b", "a"]})", "ids", Reader::requiredStringArray, R"(["a", "b"])", nullptr },
    { "StringArrayIsCaseSensitive", R"({"ids": ["b", "A", "a"]})", "ids", Reader::requiredStringArray, R"(["b", "A", "a"])", nullptr },
    { "StringArrayEmpty", R"({"ids": []})", "ids", Reader::requiredStringArray, "[]", nullptr },
    { "StringArrayEmptyItem", R"({"ids": ["a", ""]})", "ids", Reader::requiredStringArray, nullptr, "field 'ids' contains an empty or non-string item; envelope ignored" },
    { "StringArrayNumberItem", R"({"ids": ["a", 1]})", "ids", Reader::requiredStringArray, nullptr, "field 'ids' contains an empty or non-string item; envelope ignored" },
    { "StringArrayNullItem", R"({"ids": [null]})", "ids", Reader::requiredStringArray, nullptr, "field 'ids' contains an empty or non-string item; envelope ignored" },
    { "StringArrayAsString", R"({"ids": "a"})", "ids", Reader::requiredStringArray, nullptr, "field 'ids' missing or non-array; envelope ignored" },
    { "StringArrayAsObject", R"({"ids": {"0": "a"}})", "ids", Reader::requiredStringArray, nullptr, "field 'ids' missing or non-array; envelope ignored" },

    // Optional readers: silent when absent, warn when present with the wrong kind.
    { "OptionalStringEmpty", R"({"label": ""})", "label", Reader::optionalString, R"("")", nullptr },
    { "OptionalStringAbsent", R"({})", "label", Reader::optionalString, nullptr, nullptr },
    { "OptionalStringNull", R"({"label": null})", "label", Reader::optionalString, nullptr, "optional field 'label' present but non-string; ignored" },
    { "OptionalStringNumber", R"({"label": 1})", "label", Reader::optionalString, nullptr, "optional field 'label' present but non-string; ignored" },
    { "OptionalBoolTrue", R"({"muted": true})", "muted", Reader::optionalBool, "true", nullptr },
    { "OptionalBoolFalse", R"({"muted": false})", "muted", Reader::optionalBool, "false", nullptr },
    { "OptionalBoolAbsent", R"({})", "muted", Reader::optionalBool, nullptr, nullptr },
    { "OptionalBoolNumber", R"({"muted": 1})", "muted", Reader::optionalBool, nullptr, "optional field 'muted' present but non-boolean; ignored" },
    { "OptionalBoolAsString", R"({"muted": "true"})", "muted", Reader::optionalBool, nullptr, "optional field 'muted' present but non-boolean; ignored" },
    { "OptionalNumberNegative", R"({"pan": -0.5})", "pan", Reader::optionalNumber, "-0.5", nullptr },
    { "OptionalNumberInt", R"({"pan": 7})", "pan", Reader::optionalNumber, "7", nullptr },
    { "OptionalNumberInt64", R"({"pan": 3000000000})", "pan", Reader::optionalNumber, "3000000000", nullptr },
    { "OptionalNumberAbsent", R"({})", "pan", Reader::optionalNumber, nullptr, nullptr },
    { "OptionalNumberBool", R"({"pan": false})", "pan", Reader::optionalNumber, nullptr, "optional field 'pan' present but non-numeric; ignored" },

    // Warp modes: exact names only; the refused value is quoted as it came.
    { "WarpModeRhythmic", R"({"warpMode": "rhythmic"})", "warpMode", Reader::optionalWarpMode, R"("rhythmic")", nullptr },
    { "WarpModeTonal", R"({"warpMode": "tonal"})", "warpMode", Reader::optionalWarpMode, R"("tonal")", nullptr },
    { "WarpModeComplex", R"({"warpMode": "complex"})", "warpMode", Reader::optionalWarpMode, R"("complex")", nullptr },
    { "WarpModeAbsent", R"({})", "warpMode", Reader::optionalWarpMode, nullptr, nullptr },
    { "WarpModeWrongCase", R"({"warpMode": "Tonal"})", "warpMode", Reader::optionalWarpMode, nullptr, "optional field 'warpMode' is not a known warp mode ('Tonal'); ignored" },
    { "WarpModeTrailingBlank", R"({"warpMode": "tonal "})", "warpMode", Reader::optionalWarpMode, nullptr, "optional field 'warpMode' is not a known warp mode ('tonal '); ignored" },
    { "WarpModeEmpty", R"({"warpMode": ""})", "warpMode", Reader::optionalWarpMode, nullptr, "optional field 'warpMode' is not a known warp mode (''); ignored" },
    { "WarpModeNumber", R"({"warpMode": 2})", "warpMode", Reader::optionalWarpMode, nullptr, "optional field 'warpMode' present but non-string; ignored" },

    // Settings requests: a wrongly typed value falls back to the default silently.
    { "LenientStringTaken", R"({"deviceName": "system"})", "deviceName", Reader::lenientString, R"("system")", nullptr },
    { "LenientStringNumber", R"({"deviceName": 3})", "deviceName", Reader::lenientString, nullptr, nullptr },
    { "LenientStringNull", R"({"deviceName": null})", "deviceName", Reader::lenientString, nullptr, nullptr },
    { "LenientBoolTaken", R"({"enabled": true})", "enabled", Reader::lenientBool, "true", nullptr },
    { "LenientBoolNumber", R"({"enabled": 1})", "enabled", Reader::lenientBool, nullptr, nullptr },
    { "LenientNumberTaken", R"({"seconds": 1.5})", "seconds", Reader::lenientNumber, "1.5", nullptr },
    { "LenientNumberString", R"({"seconds": "1.5"})", "seconds", Reader::lenientNumber, nullptr, nullptr },
    { "LenientNumberAbsent", R"({})", "seconds", Reader::lenientNumber, nullptr, nullptr },

    // Remote-control fields: any value, converted as juce::var converts it, never a warning.
    { "ConvertedBoolTrue", R"({"on": true})", "on", Reader::convertedBool, "true", nullptr },
    { "ConvertedBoolTextTrue", R"({"on": "true"})", "on", Reader::convertedBool, "true", nullptr },
    { "ConvertedBoolTextYes", R"({"on": " YES "})", "on", Reader::convertedBool, "true", nullptr },
    { "ConvertedBoolTextOfANumber", R"({"on": "2"})", "on", Reader::convertedBool, "true", nullptr },
    { "ConvertedBoolTextOn", R"({"on": "on"})", "on", Reader::convertedBool, "false", nullptr },
    { "ConvertedBoolTextFalse", R"({"on": "false"})", "on", Reader::convertedBool, "false", nullptr },
    { "ConvertedBoolNumber", R"({"on": 0.5})", "on", Reader::convertedBool, "true", nullptr },
    { "ConvertedBoolZero", R"({"on": 0})", "on", Reader::convertedBool, "false", nullptr },
    { "ConvertedBoolObject", R"({"on": {}})", "on", Reader::convertedBool, "true", nullptr },
    { "ConvertedBoolNull", R"({"on": null})", "on", Reader::convertedBool, "false", nullptr },
    { "ConvertedBoolAbsent", R"({})", "on", Reader::convertedBool, "false", nullptr },
    { "ConvertedNumberTaken", R"({"bpm": 120.5})", "bpm", Reader::convertedNumber, "120.5", nullptr },
    { "ConvertedNumberText", R"({"bpm": "120.5"})", "bpm", Reader::convertedNumber, "120.5", nullptr },
    { "ConvertedNumberTextStartingWithOne", R"({"bpm": "90bpm"})", "bpm", Reader::convertedNumber, "90", nullptr },
    { "ConvertedNumberTextOfNone", R"({"bpm": "fast"})", "bpm", Reader::convertedNumber, "0", nullptr },
    { "ConvertedNumberBool", R"({"bpm": true})", "bpm", Reader::convertedNumber, "1", nullptr },
    { "ConvertedNumberTextTooLarge", R"({"bpm": "1e999"})", "bpm", Reader::convertedNumber, "0", nullptr },
    { "ConvertedNumberTextNaN", R"({"bpm": "nan"})", "bpm", Reader::convertedNumber, "0", nullptr },
    { "ConvertedNumberNull", R"({"bpm": null})", "bpm", Reader::convertedNumber, "0", nullptr },
    { "ConvertedNumberAbsent", R"({})", "bpm", Reader::convertedNumber, "0", nullptr },
    { "ArrayPayloadConvertedBool", notObjects[1], "on", Reader::convertedBool, "false", nullptr },

    // A payload that is no object: every field is absent.
    { "NullPayloadId", notObjects[0], "trackId", Reader::requiredNonEmptyString, nullptr, "field 'trackId' missing or non-string; envelope ignored" },
    { "ArrayPayloadString", notObjects[1], "trackId", Reader::requiredString, nullptr, "field 'trackId' missing or non-string; envelope ignored" },
    { "StringPayloadString", notObjects[2], "trackId", Reader::requiredString, nullptr, "field 'trackId' missing or non-string; envelope ignored" },
    { "NullPayloadNumber", notObjects[0], "gain", Reader::requiredNumber, nullptr, "field 'gain' missing or non-numeric; envelope ignored" },
    { "ArrayPayloadStringArray", notObjects[1], "ids", Reader::requiredStringArray, nullptr, "field 'ids' missing or non-array; envelope ignored" },
    { "NullPayloadOptionalString", notObjects[0], "label", Reader::optionalString, nullptr, nullptr },
    { "ArrayPayloadOptionalBool", notObjects[1], "muted", Reader::optionalBool, nullptr, nullptr },
    { "StringPayloadOptionalNumber", notObjects[2], "pan", Reader::optionalNumber, nullptr, nullptr },
    { "ArrayPayloadWarpMode", notObjects[1], "warpMode", Reader::optionalWarpMode, nullptr, nullptr },
};

class PayloadReader : public testing::TestWithParam<ReaderCase> {};

TEST_P (PayloadReader, ReturnsTheExpectedValueOrNothing)
{
    const auto& c = GetParam();
    SCOPED_TRACE (describe (c));

    const auto payload = parsePayload (c);
    // fromString returns a void var for the JSON literal null and also for text it cannot parse.
    // Only a row whose payload is exactly null may be void here; without this check a typing error
    // in the table would act like a payload with no fields, and rows that expect nothing would
    // still pass.
    ASSERT_TRUE (! payload.isVoid() || juce::String (c.payloadJson) == "null") << "bad JSON in the table";
    const auto result = runReader (c.reader, payload, c.field);

    if (c.expectedJson == nullptr)
    {
        // The streamed message is evaluated only when the expectation fails, which is exactly when
        // result holds a value, so the dereference is valid.
        EXPECT_FALSE (result.has_value()) << juce::JSON::toString (*result, true);
        return;
    }

    ASSERT_TRUE (result.has_value());
    const auto expected = juce::JSON::fromString (c.expectedJson);
    // equals compares numbers across types: a double 3.0 from a number reader matches the int 3
    // parsed from the table.
    EXPECT_TRUE (result->equals (expected))
        << "got " << juce::JSON::toString (*result, true) << ", expected " << c.expectedJson;
}

INSTANTIATE_TEST_SUITE_P (Cases, PayloadReader, testing::ValuesIn (readerCases), test::rowName);

// The logger opens once per process and writes WARN only to its file, so this
// single test owns it and checks every case's log output in one pass.
TEST (PayloadReaderLog, EachRefusalLogsExactlyItsOwnWarningAndAcceptanceLogsNothing)
{
    const auto logFolder = test::makeTemporaryFolder ("quorvalen-readers-log");
    ASSERT_TRUE (logFolder.createDirectory());
    // initLogger is given the folder only, so this must be the file name the logger chooses
    // itself. With a different name the existence check below would skip the test rather than fail
    // it.
    const auto logFile = logFolder.getChildFile ("backend.log");

    initLogger (logFolder.getFullPathName(), logDebug, LogFileStart::truncate, LogFileLife::wholeRun);

    // No file in this new folder means initLogger had no effect here. The folder is removed first
    // because GTEST_SKIP returns from the test at once.
    if (! logFile.existsAsFile())
    {
        logFolder.deleteRecursively();
        GTEST_SKIP() << "another test in this process already opened the logger";
    }

    // Lines written while the logger opens have to reach the file before its size is taken;
    // otherwise they would be counted as output of the first row.
    waitUntilLogWritten();
    auto readSoFar = logFile.getSize();

    for (const auto& c : readerCases)
    {
        SCOPED_TRACE (describe (c));
        runReader (c.reader, parsePayload (c), c.field);
        // Without this wait a line could reach the file after it is read and be blamed on the next
        // row.
        waitUntilLogWritten();

        juce::FileInputStream stream (logFile);
        // An unopened stream would read as empty, and rows that must log nothing would pass
        // without a check.
        ASSERT_TRUE (stream.openedOk());
        stream.setPosition (readSoFar);
        juce::StringArray newLines;
        newLines.addLines (stream.readEntireStreamAsString());
        // The newline at the end of the last log line leaves an empty entry after splitting;
        // removing it makes size() the number of real lines.
        newLines.removeEmptyStrings();
        // Moved forward before the branch below, so rows that end in continue advance it too.
        readSoFar = logFile.getSize();

        // A row without a warning must add no line of any level, not just no WARN line.
        if (c.warning == nullptr)
        {
            EXPECT_TRUE (newLines.isEmpty()) << newLines.joinIntoString ("\n");
            continue;
        }

        // Exactly one line, so a reader that reports the same refusal twice fails here.
        // StringArrayNumberItem, for example, must give one message for the array as a whole.
        ASSERT_EQ (newLines.size(), 1) << newLines.joinIntoString ("\n");
        EXPECT_TRUE (newLines[0].contains (" WARN ")) << newLines[0];
        // Whatever the logger puts before the tag is left out of the comparison, and nothing may
        // follow the message. IdEmpty must end in "[bridge] field 'trackId' is empty; envelope
        // ignored".
        EXPECT_TRUE (newLines[0].endsWith ("[bridge] " + juce::String (c.warning))) << newLines[0];
    }

    // Closed before the folder goes, so the logger does not keep writing to a deleted file.
    shutdownLogger();
    logFolder.deleteRecursively();
}

// An empty optional never equals a mode, so a name that fails to parse fails the round trip as
// well. The modes are listed by hand; a new one must be added here to be covered.
TEST (WarpMode, NamesParseBackToTheirMode)
{
    for (auto mode : { WarpMode::rhythmic, WarpMode::tonal, WarpMode::complex })
        EXPECT_EQ (parseWarpMode (warpModeName (mode)), mode);

    EXPECT_FALSE (parseWarpMode ("COMPLEX").has_value());
}

struct ClampCase
{
    const char* name;
    double value;
    // Both limits are inclusive, and they may be equal: 7.0 in the range 5 to 5 gives 5.
    int minimum, maximum, expected;

    friend void PrintTo (const ClampCase& c, std::ostream* os)
    {
        *os << c.value << " in [" << c.minimum << ", " << c.maximum << "] -> " << c.expected;
    }
};

class ClampToInt : public testing::TestWithParam<ClampCase> {};

// Casting NaN or a double outside the range of int is undefined behaviour in C++, so the limits
// have to be applied before the conversion. The rows with 1e300, the infinities and NaN depend on
// that order.
TEST_P (ClampToInt, StaysInRangeForEveryDouble)
{
    const auto& c = GetParam();
    EXPECT_EQ (clampToInt (c.value, c.minimum, c.maximum), c.expected) << "value " << c.value;
}

constexpr auto intMin = std::numeric_limits<int>::min();
constexpr auto intMax = std::numeric_limits<int>::max();
constexpr auto infinity = std::numeric_limits<double>::infinity();
// Compares false with every number, including itself, so tests such as value < minimum do not
// catch it. The rows expect the minimum for it: -10 for the range -10 to 10.
constexpr auto nan = std::numeric_limits<double>::quiet_NaN();

// Values near the limits of int are exact here, because a double holds every integer up to 2^53.
// 2147483647.9 truncates to the maximum, while 2147483648.0 is one too high and has to be clamped.
// Within the range the fraction is cut toward zero, so -4.9 gives -4 and not -5.
INSTANTIATE_TEST_SUITE_P (Values, ClampToInt, testing::Values (
    ClampCase { "HugeIsIntMax", 1e300, intMin, intMax, intMax },
    ClampCase { "HugeNegativeIsIntMin", -1e300, intMin, intMax, intMin },
    ClampCase { "InfinityIsTheMaximum", infinity, 0, 100, 100 },
    ClampCase { "MinusInfinityIsTheMinimum", -infinity, 0, 100, 0 },
    ClampCase { "NaNIsTheMinimum", nan, -10, 10, -10 },
    ClampCase { "NaNIsIntMin", nan, intMin, intMax, intMin },
    ClampCase { "IntMaxExactly", 2147483647.0, intMin, intMax, intMax },
    ClampCase { "IntMaxPlusAFraction", 2147483647.9, intMin, intMax, intMax },
    ClampCase { "OneAboveIntMax", 2147483648.0, intMin, intMax, intMax },
    ClampCase { "IntMinExactly", -2147483648.0, intMin, intMax, intMin },
    ClampCase { "OneBelowIntMin", -2147483649.0, intMin, intMax, intMin },
    ClampCase { "TheMaximumItself", 100.0, 0, 100, 100 },
    ClampCase { "AFractionAboveTheMaximum", 100.5, 0, 100, 100 },
    ClampCase { "TheMinimumItself", 0.0, 0, 100, 0 },
    ClampCase { "AFractionBelowTheMinimum", -0.5, 0, 100, 0 },
    ClampCase { "PositiveFractionTruncates", 42.9, 0, 100, 42 },
    ClampCase { "NegativeFractionTruncatesTowardZero", -4.9, -10, 10, -4 },
    ClampCase { "SingleValueRange", 7.0, 5, 5, 5 }),
    test::rowName);

} // namespace
} // namespace quorvalen
