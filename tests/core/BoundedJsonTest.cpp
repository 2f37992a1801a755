// The reader of frames and project files: hostile text is refused without
// touching the stack or reading past the end, and what it accepts comes out
// as the rest of the backend expects it.
#include "core/BoundedJson.h"
#include "support/ParamNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

namespace quorvalen
{
namespace
{
std::string repeated (std::string_view piece, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece;
    return text;
}

juce::Result parse (const std::string& text, juce::var& result, int nesting = 256)
{
    return parseJsonBounded (std::string_view (text), result, nesting);
}

struct RefusedCase
{
    const char* name;
    std::string text;
    const char* errorHolds;  // a part of the expected message, or "" for any
};

class RefusedText : public testing::TestWithParam<RefusedCase> {};

TEST_P (RefusedText, FailsWithAVoidResult)
{
    juce::var result { 1 };
    const auto parsed = parse (GetParam().text, result);
    EXPECT_TRUE (parsed.failed());
    EXPECT_TRUE (result.isVoid());
    EXPECT_TRUE (parsed.getErrorMessage().contains (GetParam().errorHolds)) << parsed.getErrorMessage();
}

INSTANTIATE_TEST_SUITE_P (Texts, RefusedText, testing::Values (
    RefusedCase { "DeepArrays", std::string (100000, '['), "Nesting deeper than 256 levels" },
    RefusedCase { "DeepObjects", repeated ("{\"a\":", 100000), "Nesting deeper than 256 levels" },
    RefusedCase { "DeepAfterASingleQuotedDoubleQuote", "['\"'," + std::string (100000, '['), "" },
    RefusedCase { "DeepInAnObjectAfterASingleQuote", "{\"a\":'\"',\"b\":" + std::string (100000, '['), "" },
    RefusedCase { "DeepAfterClosersThatOpenNothing", std::string (300, ']') + std::string (100000, '['), "" },
    RefusedCase { "MinusAtTheEnd", "[[-", "" },
    RefusedCase { "MinusAlone", "[-]", "" },
    RefusedCase { "PointWithoutDigits", "[1.]", "" },
    RefusedCase { "ExponentWithoutDigits", "[1e]", "" },
    RefusedCase { "LeadingZero", "[01]", "" },
    RefusedCase { "InfinityWord", "[Infinity]", "" },
    RefusedCase { "NotANumberWord", "[NaN]", "" },
    RefusedCase { "UnterminatedString", "[\"abc", "" },
    RefusedCase { "UnterminatedEscape", "[\"\\", "" },
    RefusedCase { "BadUnicodeEscape", "[\"\\u12G4\"]", "" },
    RefusedCase { "TrailingComma", "[1,]", "" },
    RefusedCase { "TextAfterTheDocument", "{\"a\":1} {", "" },
    RefusedCase { "EmptyPropertyName", "{\"\":1}", "Invalid property name" },
    RefusedCase { "BareString", "\"text\"", "Expected '{' or '['" },
    RefusedCase { "BareNumber", "42", "Expected '{' or '['" }),
    test::rowName);

TEST (BoundedJson, NestingUpToTheLimitIsRead)
{
    juce::var result;
    EXPECT_TRUE (parse (std::string (4, '[') + std::string (4, ']'), result, 4).wasOk());
    EXPECT_TRUE (parse (std::string (5, '[') + std::string (5, ']'), result, 4).failed());
}

TEST (BoundedJson, ValuesComeOutAsJuceTypedThem)
{
    juce::var result;
    ASSERT_TRUE (parse (R"({"int": -7, "big": 4294967296, "huge": 18446744073709551615, "real": 0.1,
                          "tiny": 1e-300, "yes": true, "no": false, "none": null,
                          "list": [1, "two", {"three": [3]}], "same": 1, "same": 2})", result).wasOk());

    EXPECT_TRUE (result["int"].isInt());
    EXPECT_EQ ((int) result["int"], -7);
    EXPECT_TRUE (result["big"].isInt64());
    EXPECT_EQ ((juce::int64) result["big"], 4294967296LL);
    EXPECT_TRUE (result["huge"].isDouble());
    EXPECT_EQ ((double) result["real"], 0.1);
    EXPECT_EQ ((double) result["tiny"], 1e-300);
    EXPECT_TRUE (result["yes"].isBool() && (bool) result["yes"]);
    EXPECT_FALSE ((bool) result["no"]);
    EXPECT_TRUE (result["none"].isVoid());
    EXPECT_EQ (result["list"][1].toString(), "two");
    EXPECT_EQ ((int) result["list"][2]["three"][0], 3);
    EXPECT_EQ ((int) result["same"], 2);  // the last of a repeated name holds

    EXPECT_TRUE (parse (" \r\n\t", result).wasOk());
    EXPECT_TRUE (result.isVoid());
}

struct StringCase
{
    const char* name;
    std::string json;      // the string literal as it stands in the document
    std::string expected;  // UTF-8 bytes of the value read
};

class StringsRead : public testing::TestWithParam<StringCase> {};

TEST_P (StringsRead, AsValidUtf8)
{
    juce::var result;
    ASSERT_TRUE (parse ("{\"s\":" + GetParam().json + "}", result).wasOk());
    const auto text = result["s"].toString();
    EXPECT_EQ (std::string (text.toRawUTF8(), text.getNumBytesAsUTF8()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P (Strings, StringsRead, testing::Values (
    StringCase { "Plain", "\"kick\"", "kick" },
    StringCase { "EscapedControls", "\"a\\u0007b\\n\\t\"", "a\x07" "b\n\t" },
    StringCase { "EscapedNulKeepsWhatFollows", "\"a\\u0000b\"", "a\xEF\xBF\xBD" "b" },
    StringCase { "RawUtf8", "\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9" },
    StringCase { "BellAsJucesWriterPutIt", "\"a\\ab\"", "a\x07" "b" },
    StringCase { "SurrogatePair", "\"\\ud83c\\udfb5\"", "\xF0\x9F\x8E\xB5" },
    StringCase { "LoneHighSurrogate", "\"a\\ud800b\"", "a\xEF\xBF\xBD" "b" },
    StringCase { "LoneLowSurrogate", "\"a\\udc00b\"", "a\xEF\xBF\xBD" "b" },
    StringCase { "HighSurrogateAtTheEnd", "\"\\uD800\"", "\xEF\xBF\xBD" },
    StringCase { "EscapedBackslashBeforeU", "\"\\\\ud800\"", "\\ud800" },
    StringCase { "InvalidByte", "\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b" },
    StringCase { "TruncatedSequence", "\"a\xC3\"", "a\xEF\xBF\xBD" },
    StringCase { "OverlongSlash", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD" },
    StringCase { "EncodedSurrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }),
    test::rowName);

TEST (BoundedJson, PropertyNamesAreKeptAsWritten)
{
    juce::var result;
    ASSERT_TRUE (parse (R"({"meta.version": 1, "with space": 2, "été": 3})", result).wasOk());
    EXPECT_EQ ((int) result["meta.version"], 1);
    EXPECT_EQ ((int) result["with space"], 2);
    EXPECT_EQ ((int) result[juce::Identifier (juce::String::fromUTF8 ("été"))], 3);
}

TEST (BoundedJson, ARepeatedNameKeepsItsFirstPlaceAndTakesTheLastValue)
{
    juce::var result;
    // The two invalid bytes both read as U+FFFD, so they are one name too;
    // the object "a" held first is dropped.
    ASSERT_TRUE (parse ("{\"b\": 1, \"a\": {\"c\": {}}, \"b\": 3, \"\xFF\": 4, \"a\": 5, \"\xFE\": 6}", result).wasOk());

    const auto& properties = result.getDynamicObject()->getProperties();
    ASSERT_EQ (properties.size(), 3);
    EXPECT_EQ (properties.getName (0).toString(), "b");
    EXPECT_EQ (properties.getName (1).toString(), "a");
    EXPECT_EQ (properties.getName (2).toString(), juce::String::fromUTF8 ("\xEF\xBF\xBD"));
    EXPECT_EQ ((int) properties.getValueAt (0), 3);
    EXPECT_EQ ((int) properties.getValueAt (1), 5);
    EXPECT_EQ ((int) properties.getValueAt (2), 6);
}

/** The fastest of three reads of one object with `count` names that no
    earlier read used, so each is new to JUCE's name pool too. They sort
    before the names of the earlier reads, which the pool keeps until it
    collects them: a new name put before them shifts them all. */
double secondsToReadNames (int count)
{
    static int run = 1000;
    auto fastest = std::numeric_limits<double>::max();
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const auto prefix = "\"r" + std::to_string (--run) + "_";
        std::string text = "{";
        for (int i = 0; i < count; ++i)
            text += (i > 0 ? "," : "") + prefix + std::to_string (i) + "\":" + std::to_string (i);
        text += "}";

        juce::var result;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE (parse (text, result).wasOk());
        fastest = std::min (fastest, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ (result.getDynamicObject()->getProperties().size(), count);
    }
    return fastest;
}

TEST (BoundedJson, AnObjectIsReadInTimeInProportionToItsNames)
{
    // Eight times the names: about eight times the time when the read is
    // linear (the sort of the names adds a little, JUCE's name pool more),
    // sixty-four when it is quadratic, which 120 000 names make the larger
    // part of the time. Beside another sanitized test run the linear read
    // has measured up to 32, so the bound sits between that and 64.
    const auto few = secondsToReadNames (15000);
    const auto many = secondsToReadNames (120000);
    EXPECT_LT (many / few, 44.0) << few << " s for 15000 names, " << many << " s for 120000";
}

} // namespace
} // namespace quorvalen
