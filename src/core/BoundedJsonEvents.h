#pragma once

// The bounded reader's rules over RapidJSON's event reader, for a reader that
// builds something other than a var (the project file builds its tree from
// the events). parseJsonBounded is this with a var builder as the sink, so
// both refuse and repair exactly the same input.

#include "core/JsonText.h"

#include <juce_core/juce_core.h>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace quorvalen
{

/** The text as a juce::String, each ill-formed UTF-8 sequence and each
    U+0000 replaced by U+FFFD. Thread: any. */
juce::String validUtf8String (const char* text, size_t length);

namespace bounded_json_detail
{
/** Applies the limits and hands the sink values as parseJsonBounded types
    them. The sink has:
        void value (juce::var&&);                  null, bool and numbers
        void text (const char*, size_t);           string bytes as read, not yet repaired
        void key (const char*, size_t);            never empty
        void startObject(); void endObject(); void startArray(); void endArray(); */
template <typename Sink>
class Limits
{
public:
    Limits (Sink& sinkToUse, int maximumNestingToUse) : sink (sinkToUse), maximumNesting (maximumNestingToUse) {}

    bool Null() { return scalar ({}); }
    bool Bool (bool b) { return scalar (b); }
    bool Int (int i) { return scalar (i); }
    bool Uint (unsigned u) { return u <= (unsigned) std::numeric_limits<int>::max() ? scalar ((int) u) : scalar ((juce::int64) u); }
    bool Int64 (int64_t i) { return scalar ((juce::int64) i); }

    bool Uint64 (uint64_t u)
    {
        if (u <= (uint64_t) std::numeric_limits<juce::int64>::max())
            return scalar ((juce::int64) u);
        return scalar ((double) u);
    }

    bool Double (double d) { return scalar (d); }
    bool RawNumber (const char*, rapidjson::SizeType, bool) { return false; }

    bool String (const char* text, rapidjson::SizeType length, bool)
    {
        noteRoot (false);
        sink.text (text, length);
        return true;
    }

    bool Key (const char* text, rapidjson::SizeType length, bool)
    {
        if (length == 0)
        {
            error = "Invalid property name";
            return false;
        }
        sink.key (text, length);
        return true;
    }

    bool StartObject() { return open() && (sink.startObject(), true); }
    bool EndObject (rapidjson::SizeType) { --depth; sink.endObject(); return true; }
    bool StartArray() { return open() && (sink.startArray(), true); }
    bool EndArray (rapidjson::SizeType) { --depth; sink.endArray(); return true; }

    bool rootIsContainer() const noexcept { return rootContainer; }
    const juce::String& failure() const noexcept { return error; }

private:
    void noteRoot (bool container) noexcept
    {
        if (! seenRoot)
            rootContainer = container;
        seenRoot = true;
    }

    bool scalar (juce::var value)
    {
        noteRoot (false);
        sink.value (std::move (value));
        return true;
    }

    bool open()
    {
        if (depth >= maximumNesting)
        {
            error = "Nesting deeper than " + juce::String (maximumNesting) + " levels";
            return false;
        }
        noteRoot (true);
        ++depth;
        return true;
    }

    Sink& sink;
    int maximumNesting;
    int depth = 0;
    bool seenRoot = false;
    bool rootContainer = false;
    juce::String error;
};

template <typename Sink>
juce::Result readWellFormed (std::string_view utf8, Sink& sink, int maximumNesting)
{
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

    Limits<Sink> limits (sink, maximumNesting);
    rapidjson::MemoryStream bytes (utf8.data(), utf8.size());
    rapidjson::Reader reader;
    const auto outcome = reader.Parse<flags> (bytes, limits);

    if (outcome.IsError())
    {
        if (limits.failure().isNotEmpty())
            return juce::Result::fail (limits.failure());

        return juce::Result::fail (juce::String (rapidjson::GetParseError_En (outcome.Code()))
                                   + " (at byte " + juce::String ((juce::int64) outcome.Offset()) + ")");
    }

    if (! limits.rootIsContainer())
        return juce::Result::fail ("Expected '{' or '['");
    return juce::Result::ok();
}
} // namespace bounded_json_detail

/** Reads one document into `sink` under the rules of parseJsonBounded: the
    same nesting limit and refusals with the same messages, the same escapes
    accepted. Blank text gives success with no event at all. On failure the
    sink may have seen part of the document. Thread: any. */
template <typename Sink>
juce::Result readJsonEventsBounded (std::string_view utf8, Sink& sink, int maximumNesting)
{
    if (utf8.find_first_not_of (" \t\r\n") == std::string_view::npos)
        return juce::Result::ok();

    // Text written by JUCE's own writer (older project files among it) may
    // hold "\a" and lone surrogate escapes, which the reader refuses: read
    // them as U+0007 and U+FFFD rather than lose the whole document.
    if (! hasNonStandardJsonEscape (utf8))
        return bounded_json_detail::readWellFormed (utf8, sink, maximumNesting);

    const auto standard = withStandardJsonEscapes (utf8);
    return bounded_json_detail::readWellFormed (std::string_view (standard), sink, maximumNesting);
}

} // namespace quorvalen
