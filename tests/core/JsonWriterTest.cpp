// The JSON writer: the text JUCE's writer gave, byte for byte, wherever that
// text was JSON; doubles that read back to the same value; and only strict
// JSON for anything a string may hold.
#include "core/BoundedJson.h"
#include "core/JsonText.h"
#include "core/JsonWriter.h"
#include "support/Json.h"
#include "support/ParamNames.h"
#include "support/StrictJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace quorvalen
{
namespace
{
using test::jsonObject;

using test::asJuceWroteIt;

// The list goes through a juce::Array, so an empty list still gives an array var and is written as
// brackets, not as null.
juce::var array (std::initializer_list<juce::var> values) { return juce::var (juce::Array<juce::var> (values)); }

juce::String fromUtf8 (const char* bytes) { return juce::String::fromUTF8 (bytes); }

struct Document
{
    const char* name;
    juce::var value;
};

class WrittenAsJuceDid : public testing::TestWithParam<Document> {};

/** The value written element by element, as a large payload is, instead of
    built as a var first. */
void stream (JsonStream& json, const juce::var& value)
{
    // Containers are tested first and walked recursively, scalars after them. Both integer widths
    // go out as int64, and a var that matches no branch, such as a void one, becomes null.
    if (const auto* elements = value.getArray())
    {
        json.beginArray();
        for (const auto& element : *elements)
            stream (json, element);
        json.endArray();
    }
    else if (auto* object = value.getDynamicObject())
    {
        json.beginObject();
        for (const auto& property : object->getProperties())
        {
            // A key must be followed by exactly one value; the recursive call supplies it, be it a
            // scalar or a whole container.
            json.key (property.name);
            stream (json, property.value);
        }
        json.endObject();
    }
    else if (value.isString())
        json.value (value.toString());
    else if (value.isInt() || value.isInt64())
        json.value ((juce::int64) value);
    else if (value.isDouble())
        json.value ((double) value);
    else if (value.isBool())
        json.value ((bool) value);
    else
        json.null();
}

TEST_P (WrittenAsJuceDid, InBothLayouts)
{
    // Each document is written twice per layout, once from the finished var and once through the
    // stream, and both must match the same expected text. A difference between the two ways
    // therefore shows even where one of them is right.
    for (const auto layout : { JsonLayout::oneLine, JsonLayout::indented })
    {
        const auto expected = asJuceWroteIt (GetParam().value, layout);
        EXPECT_EQ (toJson (GetParam().value, layout), expected);

        std::string streamed;
        // The stream appends to the string it is given, which therefore has to outlive it. The
        // text is read straight after the walk, with no closing call.
        JsonStream json (streamed, layout);
        stream (json, GetParam().value);
        EXPECT_EQ (streamed, expected) << "written element by element";
    }
}

TEST (JsonWriter, PreparedTextIsCopiedAsItStandsAndVarsInsideAStreamKeepTheirIndent)
{
    const auto payload = jsonObject ({ { "tracks", array ({ jsonObject ({ { "id", "t1" } }) }) }, { "bpm", 120.0 } });
    const auto envelope = [] (const juce::var& p) { return jsonObject ({ { "type", "PROJECT_STATE" }, { "payload", p } }); };
    // The payload is turned into text first and then placed in the envelope as prepared JSON. Were
    // it handled as an ordinary string, it would come out quoted and escaped. Both steps use the
    // one-line layout, since text copied as it stands cannot take on the indent of what surrounds
    // it.
    EXPECT_EQ (toJson (envelope (preparedJson (toJson (payload, JsonLayout::oneLine))), JsonLayout::oneLine),
               toJson (envelope (payload), JsonLayout::oneLine));

    std::string streamed;
    JsonStream json (streamed, JsonLayout::indented);
    json.beginObject();
    json.property ("type", "PROJECT_STATE");
    // The var is written inside an object that is already open, so its nested lines must start
    // from the stream's current depth. Starting again from zero would give text that differs from
    // the envelope written whole.
    json.property ("payload", payload);
    json.endObject();
    EXPECT_EQ (streamed, toJson (envelope (payload), JsonLayout::indented));
}

// The scalars include 1 << 40, or 1,099,511,627,776, which needs more than 32 bits, and whole
// doubles such as 4000.0. The text rows cover UTF-8 sequences of two, three and four bytes. Row
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P (Documents, WrittenAsJuceDid, testing::Values (
    Document { "EmptyObject", jsonObject ({}) },
    Document { "EmptyArray", array ({}) },
    Document { "EmptyContainersInside", jsonObject ({ { "a", array ({}) }, { "o", jsonObject ({}) } }) },
    Document { "Scalars", array ({ 0, -7, (juce::int64) 1 << 40, true, false, juce::var(), 0.5, -2.25, 1.0, 4000.0, 123.5,
                                  0.1, 1234.5, -0.75, 48000.0 }) },
    Document { "Nested", jsonObject ({ { "type", "PROJECT_STATE" },
                                       { "payload", jsonObject ({ { "tracks", array ({ jsonObject ({ { "id", "t1" }, { "volume", 0.5 } }),
                                                                                      jsonObject ({ { "id", "t2" }, { "clips", array ({ 1, 2 }) } }) }) },
                                                                  { "bpm", 123.5 } }) } }) },
    Document { "EveryControlCharacter", array ({ [] { juce::String s; for (juce::juce_wchar c = 1; c < 0x20; ++c) s += juce::String::charToString (c); return s; }() }) },
    Document { "QuotesAndBackslashes", jsonObject ({ { "path", "C:\\\\music\\\"live\\\"/x" } }) },
    Document { "DeleteAndNonAscii", array ({ juce::String::charToString (0x7f), fromUtf8 ("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC") }) },
    Document { "AboveTheBasicPlane", array ({ fromUtf8 ("\xF0\x9F\x8E\xB5") }) },
    Document { "NamesWithEscapes", jsonObject ({ { "with \"quote\"", 1 }, { "\xC3\xA9t\xC3\xA9", 2 } }) }),
    test::rowName);

TEST (JsonWriter, DoublesReadBackToTheSameValue)
{
    // The values sit at the edges of the format: 5e-324 is the smallest positive double,
    // 1.7976931348623157e308 the largest, and 9007199254740992 is 2 to the power 53. The sum 0.1 +
    // 0.2 needs 17 significant digits; cut to 15 it would read back as 0.3, another value.
    const double values[] = { 0.1 + 0.2, 1.0 / 3.0, 1e-300, 5e-324, 1.7976931348623157e308, 123456789.123456789,
                              -0.0, 1e15, 9007199254740992.0, 1e21, 2.5e-7, 0.30000000000000004 };
    for (const auto value : values)
    {
        const auto text = toJson (array ({ value }), JsonLayout::oneLine);
        juce::var read;
        // A failed parse ends the test here, before the result is indexed.
        ASSERT_TRUE (parseJsonBounded (std::string_view (text), read, 4).wasOk()) << text;
        // Whole values such as 1e15 must also come back as doubles, so their text has to keep a
        // mark of that, such as a decimal point or an exponent. Plain digits would read back as an
        // integer.
        EXPECT_TRUE (read[0].isDouble()) << text;
        EXPECT_EQ ((double) read[0], value) << text;
    }

    // JSON has no form for infinity or NaN, so they are written as null, as an undefined var is.
    EXPECT_EQ (toJson (array ({ std::numeric_limits<double>::infinity(), std::nan (""), juce::var::undefined() }),
                       JsonLayout::oneLine),
               "[null, null, null]");
}

TEST (JsonWriter, WhatAStringHoldsGivesStrictJson)
{
    // Besides surrogates and stray bytes, the list has C3 as the very last byte, where a decoder
    // that expects a second byte could run past the end, and C0 AF, an overlong form of "/". The
    // last entry is well-formed text with the control characters BEL and ESC.
    const char* held[] = { "a\xED\xA0\x80" "b", "a\xED\xB0\x80" "b", "a\xFF\xFE" "b", "a\xC3", "\xF4\x90\x80\x80", "\xC0\xAF",
                           "\x07\x1b[31m" };
    for (const auto* bytes : held)
    {
        // Bytes as they may come from a file name on disk, never checked.
        const juce::String odd (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + std::strlen (bytes)));
        for (const auto layout : { JsonLayout::oneLine, JsonLayout::indented })
        {
            const auto text = toJson (jsonObject ({ { "id", odd } }), layout);
            EXPECT_TRUE (test::isStrictJson (text)) << text;
        }
    }
}

} // namespace
} // namespace quorvalen
