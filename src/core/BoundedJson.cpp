#include "core/BoundedJson.h"
#include "core/JsonText.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <limits>
#include <string>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

/** Length of the well-formed UTF-8 sequence at `p`, or 0 when it is not one
    (overlong forms, surrogates and code points past U+10FFFF included). */
size_t wellFormedSequenceLength (const unsigned char* p, const unsigned char* end) noexcept
{
    const auto available = (size_t) (end - p);
    const auto lead = p[0];

    if (lead < 0x80)
        return 1;

    auto isContinuation = [] (unsigned char c) { return (c & 0xC0) == 0x80; };

    if (lead >= 0xC2 && lead <= 0xDF)
        return available >= 2 && isContinuation (p[1]) ? 2 : 0;

    if (lead >= 0xE0 && lead <= 0xEF)
    {
        if (available < 3 || ! isContinuation (p[1]) || ! isContinuation (p[2]))
            return 0;
        if (lead == 0xE0 && p[1] < 0xA0)
            return 0;  // overlong
        if (lead == 0xED && p[1] >= 0xA0)
            return 0;  // surrogate
        return 3;
    }

    if (lead >= 0xF0 && lead <= 0xF4)
    {
        if (available < 4 || ! isContinuation (p[1]) || ! isContinuation (p[2]) || ! isContinuation (p[3]))
            return 0;
        if (lead == 0xF0 && p[1] < 0x90)
            return 0;  // overlong
        if (lead == 0xF4 && p[1] >= 0x90)
            return 0;  // past U+10FFFF
        return 4;
    }

    return 0;
}

/** The text as a juce::String, each ill-formed byte replaced by U+FFFD. */
juce::String validUtf8String (const char* text, size_t length)
{
    const auto* begin = reinterpret_cast<const unsigned char*> (text);
    const auto* end = begin + length;

    auto* p = begin;
    while (p < end)
    {
        const auto sequence = wellFormedSequenceLength (p, end);
        if (sequence == 0)
            break;
        p += sequence;
    }

    if (p == end)
        return juce::String::fromUTF8 (text, (int) length);

    std::string repaired (text, (size_t) (p - begin));
    while (p < end)
    {
        if (const auto sequence = wellFormedSequenceLength (p, end); sequence != 0)
        {
            repaired.append (reinterpret_cast<const char*> (p), sequence);
            p += sequence;
        }
        else
        {
            repaired.append (replacementCharacter);
            ++p;
        }
    }
    return juce::String::fromUTF8 (repaired.data(), (int) repaired.size());
}

/** Builds the var as the reader reports values, containers on a heap stack. */
class VarBuilder
{
public:
    explicit VarBuilder (int maximumNestingToUse) : maximumNesting (maximumNestingToUse) {}

    bool Null() { return add ({}); }
    bool Bool (bool b) { return add (b); }
    bool Int (int i) { return add (i); }
    bool Uint (unsigned u) { return u <= (unsigned) std::numeric_limits<int>::max() ? add ((int) u) : add ((juce::int64) u); }
    bool Int64 (int64_t i) { return add ((juce::int64) i); }

    bool Uint64 (uint64_t u)
    {
        if (u <= (uint64_t) std::numeric_limits<juce::int64>::max())
            return add ((juce::int64) u);
        return add ((double) u);
    }

    bool Double (double d) { return add (d); }
    bool RawNumber (const char*, rapidjson::SizeType, bool) { return false; }
    bool String (const char* text, rapidjson::SizeType length, bool) { return add (validUtf8String (text, length)); }

    bool Key (const char* text, rapidjson::SizeType length, bool)
    {
        if (length == 0)
        {
            error = "Invalid property name";
            return false;
        }
        pendingKey = juce::Identifier (validUtf8String (text, length));
        return true;
    }

    bool StartObject() { return open (juce::var (new juce::DynamicObject())); }
    bool EndObject (rapidjson::SizeType) { return close(); }
    bool StartArray() { return open (juce::var (juce::Array<juce::var>())); }
    bool EndArray (rapidjson::SizeType) { return close(); }

    juce::var takeResult() { return std::move (root); }
    const juce::String& failure() const noexcept { return error; }

private:
    bool add (juce::var value)
    {
        if (openContainers.empty())
        {
            root = std::move (value);
            return true;
        }

        auto& container = openContainers.back();
        if (auto* array = container.getArray())
            array->add (std::move (value));
        else
            container.getDynamicObject()->setProperty (pendingKey, std::move (value));
        return true;
    }

    bool open (juce::var container)
    {
        if ((int) openContainers.size() >= maximumNesting)
        {
            error = "Nesting deeper than " + juce::String (maximumNesting) + " levels";
            return false;
        }

        if (! add (container))
            return false;
        openContainers.push_back (std::move (container));
        return true;
    }

    bool close()
    {
        openContainers.pop_back();
        return true;
    }

    int maximumNesting;
    std::vector<juce::var> openContainers;
    juce::Identifier pendingKey;
    juce::var root;
    juce::String error;
};

juce::Result parseWellFormed (std::string_view utf8, juce::var& result, int maximumNesting)
{
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;

    VarBuilder builder (maximumNesting);
    rapidjson::MemoryStream bytes (utf8.data(), utf8.size());
    rapidjson::Reader reader;
    const auto outcome = reader.Parse<flags> (bytes, builder);

    if (outcome.IsError())
    {
        if (builder.failure().isNotEmpty())
            return juce::Result::fail (builder.failure());

        return juce::Result::fail (juce::String (rapidjson::GetParseError_En (outcome.Code()))
                                   + " (at byte " + juce::String ((juce::int64) outcome.Offset()) + ")");
    }

    auto parsed = builder.takeResult();
    if (! parsed.isObject() && ! parsed.isArray())
        return juce::Result::fail ("Expected '{' or '['");

    result = std::move (parsed);
    return juce::Result::ok();
}

bool isBlank (std::string_view text) noexcept
{
    return text.find_first_not_of (" \t\r\n") == std::string_view::npos;
}

} // namespace

juce::Result parseJsonBounded (std::string_view utf8, juce::var& result, int maximumNesting)
{
    result = juce::var();
    if (isBlank (utf8))
        return juce::Result::ok();

    // Text written by JUCE's own writer (older project files among it) may
    // hold "\a" and lone surrogate escapes, which the reader refuses: read
    // them as U+0007 and U+FFFD rather than lose the whole document.
    if (! hasNonStandardJsonEscape (utf8))
        return parseWellFormed (utf8, result, maximumNesting);

    const auto standard = withStandardJsonEscapes (utf8);
    return parseWellFormed (standard, result, maximumNesting);
}

juce::Result parseJsonBounded (const juce::String& text, juce::var& result, int maximumNesting)
{
    return parseJsonBounded (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8()), result, maximumNesting);
}

} // namespace quorvalen
