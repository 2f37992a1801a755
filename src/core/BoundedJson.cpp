#include "core/BoundedJson.h"
#include "core/BoundedJsonEvents.h"

#include <string>
#include <vector>

namespace quorvalen
{
namespace
{
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

/** Length of the well-formed UTF-8 sequence at `p`, or 0 when it is not one
    (overlong forms, surrogates and code points past U+10FFFF included) or
    is U+0000: a juce::String ends at that, so everything after it would be
    lost unseen ("token\u0000" would read as "token"). */
size_t wellFormedSequenceLength (const unsigned char* p, const unsigned char* end) noexcept
{
    const auto available = (size_t) (end - p);
    const auto lead = p[0];

    if (lead == 0)
        return 0;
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

} // namespace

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

namespace
{
/** Builds the var as the reader reports values, containers on a heap stack. */
class VarBuilder
{
public:
    void value (juce::var v) { add (std::move (v)); }
    void text (const char* bytes, size_t length) { add (validUtf8String (bytes, length)); }
    void key (const char* bytes, size_t length) { pendingKey = juce::Identifier (validUtf8String (bytes, length)); }

    void startObject() { open (juce::var (new juce::DynamicObject())); }
    void endObject() { openContainers.pop_back(); }
    void startArray() { open (juce::var (juce::Array<juce::var>())); }
    void endArray() { openContainers.pop_back(); }

    juce::var takeResult() { return std::move (root); }

private:
    void add (juce::var v)
    {
        if (openContainers.empty())
        {
            root = std::move (v);
            return;
        }

        auto& container = openContainers.back();
        if (auto* array = container.getArray())
            array->add (std::move (v));
        else
            container.getDynamicObject()->setProperty (pendingKey, std::move (v));
    }

    void open (juce::var container)
    {
        add (container);
        openContainers.push_back (std::move (container));
    }

    std::vector<juce::var> openContainers;
    juce::Identifier pendingKey;
    juce::var root;
};

} // namespace

juce::Result parseJsonBounded (std::string_view utf8, juce::var& result, int maximumNesting)
{
    result = juce::var();
    VarBuilder builder;
    auto read = readJsonEventsBounded (utf8, builder, maximumNesting);
    if (read.wasOk())
        result = builder.takeResult();
    return read;
}

juce::Result parseJsonBounded (const juce::String& text, juce::var& result, int maximumNesting)
{
    return parseJsonBounded (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8()), result, maximumNesting);
}

} // namespace quorvalen
