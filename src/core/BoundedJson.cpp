#include "core/BoundedJson.h"
#include "core/BoundedJsonEvents.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <type_traits>
#include <unordered_map>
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
// A document with more property names than this first clears the name pool
// of names nothing uses any more: JUCE keeps every Identifier in one sorted
// array, so a new name shifts all the names after it, dead ones too.
constexpr size_t namesWorthACollection = 4096;

using NamedValues = juce::Array<juce::NamedValueSet::NamedValue>;

/** The properties of a set as its array, appended to without set(): that
    walks every property first to find the name, so an object of n names
    would cost n² steps (200 000 names: seconds). A NamedValueSet is that one
    array and standard-layout, so the array lies at the set's own address;
    the asserts stop the build if a JUCE update changes either. */
NamedValues& valuesOf (juce::NamedValueSet& set)
{
    static_assert (std::is_standard_layout_v<juce::NamedValueSet>);
    static_assert (sizeof (juce::NamedValueSet) == sizeof (NamedValues));
    return *reinterpret_cast<NamedValues*> (&set);
}

/** Builds the var as the reader reports values, containers on a heap stack.
    Objects get their properties once the whole document is read, so that
    the build costs time in proportion to the names: each distinct name
    becomes an Identifier once, all of them in ascending order (the pool
    puts each after the previous one instead of shifting the rest), and a
    repeated name finds its place through an index. A repeated name keeps
    the place of its first appearance and takes the last value, as
    DynamicObject::setProperty would have it. */
class VarBuilder
{
public:
    void value (juce::var v) { add (std::move (v)); }
    void text (const char* bytes, size_t length) { add (validUtf8String (bytes, length)); }

    void key (const char* bytes, size_t length)
    {
        const auto [entry, isNew] = nameIndexes.try_emplace (validUtf8String (bytes, length), names.size());
        if (isNew)
            names.push_back (&entry->first);
        pendingName = entry->second;
    }

    void startObject()
    {
        juce::var object (new juce::DynamicObject());
        open (object);
        openObjects.push_back (objects.size());
        objects.push_back ({ std::move (object), {} });
    }

    void endObject()
    {
        openContainers.pop_back();
        openObjects.pop_back();
    }

    void startArray() { open (juce::var (juce::Array<juce::var>())); }
    void endArray() { openContainers.pop_back(); }

    juce::var takeResult()
    {
        fillObjects();
        return std::move (root);
    }

private:
    struct PendingObject
    {
        // Held here too: one whose name comes again later in its parent is
        // dropped from the tree when that is filled, before its own turn.
        juce::var object;
        std::vector<std::pair<size_t, juce::var>> properties;  // name index and value, as read
    };

    void add (juce::var v)
    {
        if (openContainers.empty())
        {
            root = std::move (v);
            return;
        }

        if (auto* array = openContainers.back().getArray())
            array->add (std::move (v));
        else
            objects[openObjects.back()].properties.emplace_back (pendingName, std::move (v));
    }

    void open (juce::var container)
    {
        add (container);
        openContainers.push_back (std::move (container));
    }

    std::vector<juce::Identifier> poolNames() const
    {
        std::vector<size_t> order (names.size());
        std::iota (order.begin(), order.end(), size_t { 0 });
        // Byte order of valid UTF-8 is code point order, the pool's own.
        std::sort (order.begin(), order.end(), [this] (size_t a, size_t b) {
            return std::strcmp (names[a]->toRawUTF8(), names[b]->toRawUTF8()) < 0;
        });

        if (names.size() > namesWorthACollection)
            juce::StringPool::getGlobalPool().garbageCollect();

        std::vector<juce::Identifier> identifiers (names.size());
        for (const auto index : order)
            identifiers[index] = juce::Identifier (*names[index]);
        return identifiers;
    }

    void fillObjects()
    {
        const auto identifiers = poolNames();

        // Where each name lies in the object being filled; valid only where
        // filledBy holds that object's number.
        std::vector<int> placeOfName (names.size());
        std::vector<size_t> filledBy (names.size(), 0);
        size_t objectNumber = 0;

        for (auto& pending : objects)
        {
            ++objectNumber;
            auto& values = valuesOf (pending.object.getDynamicObject()->getProperties());
            values.ensureStorageAllocated ((int) pending.properties.size());

            for (auto& [name, value] : pending.properties)
            {
                if (filledBy[name] == objectNumber)
                {
                    values.getReference (placeOfName[name]).value = std::move (value);
                    continue;
                }

                filledBy[name] = objectNumber;
                placeOfName[name] = values.size();
                values.add ({ identifiers[name], std::move (value) });
            }
            pending.properties = {};
        }
    }

    std::vector<juce::var> openContainers;
    std::vector<size_t> openObjects;  // indexes into objects
    std::vector<PendingObject> objects;
    std::unordered_map<juce::String, size_t> nameIndexes;
    std::vector<const juce::String*> names;  // by index; the map's keys, which never move
    size_t pendingName = 0;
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
