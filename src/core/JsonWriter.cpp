/*
 * Appends JSON text to a caller's std::string by two routes that share the same string and number
 * writers. appendJson walks a finished juce::var recursively, while JsonStream takes values one at
 * a time and keeps a stack of open containers to place separators and indents. Both routes must
 * produce the same layout, so a change of spacing in appendContainer belongs in beforeValue and
 * close as well. Strings come out as pure ASCII, but the text of a PreparedJson is inserted as it
 * is.
 */
#include "core/JsonWriter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace quorvalen
{
namespace
{
constexpr std::string_view newLine = "\r\n";
constexpr int indentStep = 2;
constexpr std::string_view hexDigits = "0123456789abcdef";
constexpr char32_t replacementCharacter = 0xFFFD;

void appendUnitEscape (std::string& out, unsigned unit)
{
    const char escape[] = { '\\', 'u', hexDigits[(unit >> 12) & 0xF], hexDigits[(unit >> 8) & 0xF],
                            hexDigits[(unit >> 4) & 0xF], hexDigits[unit & 0xF] };
    out.append (escape, sizeof (escape));
}

void appendCodePointEscape (std::string& out, char32_t codePoint)
{
    if (codePoint < 0x10000)
    {
        appendUnitEscape (out, (unsigned) codePoint);
        return;
    }
    // Code points above 0xFFFF need a surrogate pair: U+1F600 leaves the offset 0xF600, whose
    // upper bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
    const auto offset = (unsigned) codePoint - 0x10000;
    appendUnitEscape (out, 0xD800 + (offset >> 10));
    appendUnitEscape (out, 0xDC00 + (offset & 0x3FF));
}

/** Decodes the well-formed UTF-8 sequence at `p`, advancing it; an ill-formed
    byte gives U+FFFD and is skipped alone. */
char32_t decodeUtf8 (const unsigned char*& p)
{
    // A NUL is no continuation byte, so the checks stop at the text's end
    // before reading past it.
    const auto lead = *p++;
    // The lead byte is already consumed, so index 0 is the byte after it.
    auto continuation = [&] (int index) { return (p[index] & 0xC0) == 0x80; };

    // Leads 0x80 to 0xC1 match no branch: they are stray continuation bytes or would start an
    // overlong form. C3 A9 gives 0xE9.
    if (lead >= 0xC2 && lead <= 0xDF && continuation (0))
        return (char32_t) (((lead & 0x1F) << 6) | (*p++ & 0x3F));

    if (lead >= 0xE0 && lead <= 0xEF && continuation (0) && continuation (1))
    {
        const auto codePoint = (char32_t) (((lead & 0x0F) << 12) | ((p[0] & 0x3F) << 6) | (p[1] & 0x3F));
        // Overlong forms (E0 80 80) and encoded surrogates (ED A0 80) fail here with only the lead
        // consumed, so their other two bytes are then replaced one by one, giving three U+FFFD in
        // all.
        if (codePoint >= 0x800 && (codePoint < 0xD800 || codePoint > 0xDFFF))
        {
            p += 2;
            return codePoint;
        }
    }

    if (lead >= 0xF0 && lead <= 0xF4 && continuation (0) && continuation (1) && continuation (2))
    {
        const auto codePoint = (char32_t) (((lead & 0x07) << 18) | ((p[0] & 0x3F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
        // F4 90 80 80 would be 0x110000, beyond the last Unicode code point, and is refused.
        if (codePoint >= 0x10000 && codePoint <= 0x10FFFF)
        {
            p += 3;
            return codePoint;
        }
    }

    return replacementCharacter;
}

char shortEscapeFor (unsigned char c) noexcept
{
    switch (c)
    {
        case '"': return '"';
        case '\\': return '\\';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\t': return 't';
        case '\r': return 'r';
        case '\n': return 'n';
        default: return 0;
    }
}

/** Writes the NUL-terminated UTF-8 text (a juce::String ends at its first
    NUL, as JUCE's writer did) as a JSON string. */
bool needsNoEscape (unsigned char c) noexcept
{
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

/** Writes `text` quoted, then `after`, in one append when it needs no escape
    (names, ids, most paths): a state of thousands of clips writes hundreds of
    thousands of these. */
bool appendPlainQuoted (std::string& out, const char* text, std::string_view after)
{
    const auto* p = reinterpret_cast<const unsigned char*> (text);
    while (needsNoEscape (*p))
        ++p;
    // Stopping before the NUL means something needs an escape. Nothing has been appended yet, so
    // the caller can write the whole string another way.
    if (*p != 0)
        return false;

    const auto length = (size_t) (p - reinterpret_cast<const unsigned char*> (text));
    const auto at = out.size();
    // One resize covers text, quotes and suffix: the key "gain" with ": " after it takes 4 + 2 + 2
    // = 8 characters. The write pointer is taken afterwards because resizing may move the buffer.
    out.resize (at + length + 2 + after.size());
    auto* d = out.data() + at;
    *d++ = '"';
    std::memcpy (d, text, length);
    d += length;
    *d++ = '"';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (! after.empty())
        std::memcpy (d, after.data(), after.size());
    return true;
}

void appendString (std::string& out, const char* text)
{
    if (appendPlainQuoted (out, text, {}))
        return;

    const auto* p = reinterpret_cast<const unsigned char*> (text);
    out += '"';
    for (;;)
    {
        // Runs of printable ASCII go in as they are.
        const auto* run = p;
        while (needsNoEscape (*p))
            ++p;
        out.append (reinterpret_cast<const char*> (run), (size_t) (p - run));
        if (*p == 0)
            break;

        if (const auto shortEscape = shortEscapeFor (*p))
        {
            out += '\\';
            out += shortEscape;
            ++p;
        }
        else if (*p < 0x80)
        {
            appendUnitEscape (out, *p++);
        }
        else
        {
            // decodeUtf8 consumes at least one byte, so the loop advances even through ill-formed
            // text.
            appendCodePointEscape (out, decodeUtf8 (p));
        }
    }
    out += '"';
}

void appendDouble (std::string& out, double value)
{
    // JSON has no number for NaN or infinity, and to_chars would write them as bare words.
    if (! std::isfinite (value))
    {
        out += "null";
        return;
    }

    // The shortest form that reads back exactly takes at most 24 characters, as in
    // -1.7976931348623157e+308, so it fits.
    std::array<char, 32> digits {};
    const auto written = std::to_chars (digits.data(), digits.data() + digits.size(), value);
    const std::string_view text (digits.data(), (size_t) (written.ptr - digits.data()));
    // 3.0 arrives here as "3" and gains a suffix below, while 1e+30 must not, as digits after an
    // exponent's ".0" are no valid number.
    out += text;

    // Integral values keep a ".0" so they read back as doubles, as JUCE wrote them.
    if (text.find_first_of (".e") == std::string_view::npos)
        out += ".0";
}

void appendInteger (std::string& out, juce::int64 value)
{
    // The longest value, the lowest int64, takes 20 characters with its sign.
    std::array<char, 24> digits {};
    const auto written = std::to_chars (digits.data(), digits.data() + digits.size(), (long long) value);
    out.append (digits.data(), written.ptr);
}

void appendIndent (std::string& out, int indent)
{
    out.append ((size_t) indent, ' ');
}

void appendValue (std::string& out, const juce::var& value, JsonLayout layout, int indent);

/** The layout of JUCE's writer: "[a, b]" on one line; indented, one element
    per line, except that an empty array stays "[]" and an empty object
    keeps its line break. */
template <typename Element>
void appendContainer (std::string& out, char open, char close, int count, bool breakWhenEmpty, JsonLayout layout,
                      int indent, Element&& appendElement)
{
    const auto isIndented = layout == JsonLayout::indented;
    out += open;
    if (isIndented && (count > 0 || breakWhenEmpty))
        out += newLine;

    for (int i = 0; i < count; ++i)
    {
        if (isIndented)
            appendIndent (out, indent + indentStep);
        appendElement (i, indent + indentStep);

        if (i < count - 1)
            out += isIndented ? ",\r\n" : ", ";
        else if (isIndented)
            out += newLine;
    }

    // This condition must match the one after the opening bracket: an empty object at indent 2
    // becomes a brace, a line break, two spaces and the closing brace.
    if (isIndented && (count > 0 || breakWhenEmpty))
        appendIndent (out, indent);
    out += close;
}

void appendValue (std::string& out, const juce::var& value, JsonLayout layout, int indent)
{
    if (value.isString())
    {
        appendString (out, value.toString().toRawUTF8());
    }
    else if (value.isInt() || value.isInt64())
    {
        appendInteger (out, (juce::int64) value);
    }
    else if (value.isDouble())
    {
        appendDouble (out, (double) value);
    }
    else if (value.isBool())
    {
        out += (bool) value ? "true" : "false";
    }
    else if (const auto* array = value.getArray())
    {
        appendContainer (out, '[', ']', array->size(), false, layout, indent,
                         [&] (int i, int inner) { appendValue (out, array->getReference (i), layout, inner); });
    }
    else if (const auto* prepared = dynamic_cast<const PreparedJson*> (value.getObject()))
    {
        // The text goes in verbatim, whatever the layout and indent here, so it must be one
        // complete JSON value.
        out += prepared->text();
    }
    else if (auto* object = value.getDynamicObject())
    {
        const auto& properties = object->getProperties();
        appendContainer (out, '{', '}', properties.size(), true, layout, indent,
                         [&] (int i, int inner)
                         {
                             appendString (out, properties.getName (i).getCharPointer().getAddress());
                             out += ": ";
                             appendValue (out, properties.getValueAt (i), layout, inner);
                         });
    }
    else
    {
        out += "null";  // void, undefined, methods and binary data have no JSON form
    }
}

} // namespace

// The size is read from storage because the argument has been moved from; storage must therefore
// be declared before end in the class.
PreparedJson::PreparedJson (std::string textToUse)
    : storage (std::make_shared<const std::string> (std::move (textToUse))), end (storage->size())
{
}

PreparedJson::PreparedJson (juce::String type, std::string envelope, size_t payloadStart, size_t payloadEnd)
    : storage (std::make_shared<const std::string> (std::move (envelope))), envelopeType (std::move (type)),
      begin (payloadStart), end (payloadEnd)
{
    // The payload is a half-open byte range of the envelope: in {"p":[1]} the range 5 to 8 covers
    // [1]. The check runs in debug builds only.
    jassert (begin <= end && end <= storage->size());
}

// Gives the shared envelope, uncopied, only when asked for the type it was built with, and null
// otherwise. The emptiness test keeps an empty type from matching a value that has no envelope.
std::shared_ptr<const std::string> PreparedJson::envelopeOf (const juce::String& type) const
{
    return envelopeType.isNotEmpty() && envelopeType == type ? storage : nullptr;
}

juce::var preparedJson (std::string text)
{
    return juce::var (new PreparedJson (std::move (text)));
}

//==============================================================================
JsonStream::JsonStream (std::string& outToUse, JsonLayout layoutToUse)
    : out (outToUse), layout (layoutToUse)
{
    levels.reserve (16);
}

/** The separator and line break before an element, as appendContainer puts
    them: JUCE's layout breaks the line only once a container has an element. */
void JsonStream::beforeValue()
{
    // The separator went in with the key, so its value adds neither a comma nor a second count.
    if (afterKey)
    {
        afterKey = false;
        return;
    }
    if (levels.empty())
        return;

    auto& level = levels.back();
    if (layout == JsonLayout::indented)
    {
        out += level.count > 0 ? ",\r\n" : "\r\n";
        appendIndent (out, (int) levels.size() * indentStep);
    }
    else if (level.count > 0)
    {
        out += ", ";
    }
    // Counting here lets the next element know it needs a comma, and close know the container is
    // not empty.
    ++level.count;
}

void JsonStream::open (char bracket, bool isObject)
{
    // This must come before the push, or the bracket would be separated and counted as an element
    // of its own container.
    beforeValue();
    out += bracket;
    levels.push_back ({ isObject, 0 });
}

void JsonStream::close (char bracket)
{
    jassert (! levels.empty() && ! afterKey);
    const auto level = levels.back();
    // Popping first puts the closing bracket at the depth of the line that opened the container.
    levels.pop_back();
    if (layout == JsonLayout::indented && (level.count > 0 || level.isObject))
    {
        out += newLine;
        appendIndent (out, (int) levels.size() * indentStep);
    }
    out += bracket;
}

void JsonStream::beginObject() { open ('{', true); }
void JsonStream::endObject() { close ('}'); }
void JsonStream::beginArray() { open ('[', false); }
void JsonStream::endArray() { close (']'); }

JsonStream& JsonStream::key (const char* name)
{
    jassert (! levels.empty() && levels.back().isObject && ! afterKey);
    beforeValue();
    // On false nothing has been written, so the slower path starts from a clean position.
    if (! appendPlainQuoted (out, name, ": "))
    {
        appendString (out, name);
        out += ": ";
    }
    afterKey = true;
    return *this;
}

JsonStream& JsonStream::key (const juce::Identifier& name)
{
    return key (name.getCharPointer().getAddress());
}

void JsonStream::value (const juce::String& text)
{
    beforeValue();
    appendString (out, text.toRawUTF8());
}

// Without this overload a string literal would pick the bool one, since a pointer converts to bool
// ahead of any user-defined conversion. The text must be non-null and NUL-terminated.
void JsonStream::value (const char* text)
{
    beforeValue();
    appendString (out, text);
}

void JsonStream::value (double number)
{
    beforeValue();
    appendDouble (out, number);
}

void JsonStream::value (int number)
{
    // The int64 overload does the separator step; doing it here too would count the element twice.
    value ((juce::int64) number);
}

void JsonStream::value (juce::int64 number)
{
    beforeValue();
    appendInteger (out, number);
}

void JsonStream::value (bool flag)
{
    beforeValue();
    out += flag ? "true" : "false";
}

void JsonStream::value (const juce::var& any)
{
    beforeValue();
    // The indent is that of the value itself: inside two open containers it is 4, so the elements
    // of an indented array land at 6.
    appendValue (out, any, layout, (int) levels.size() * indentStep);
}

void JsonStream::null()
{
    beforeValue();
    out += "null";
}

void appendJson (std::string& out, const juce::var& value, JsonLayout layout)
{
    appendValue (out, value, layout, 0);
}

std::string toJson (const juce::var& value, JsonLayout layout)
{
    // Written into a buffer the thread keeps, then copied once at its size: a
    // large document (PROJECT_STATE) would otherwise grow a string through
    // fresh pages a dozen times over.
    thread_local std::string scratch;
    scratch.clear();
    appendJson (scratch, value, layout);
    // A thread_local is copied on return, not moved from, so the buffer keeps its capacity for the
    // next call.
    return scratch;
}

} // namespace quorvalen
