#pragma once

#include <juce_core/juce_core.h>

#include <cstring>
#include <functional>
#include <string_view>

namespace quorvalen
{

/** Hashes a juce::String by its UTF-8 bytes in one pass, for maps looked up
    for every clip of a project: JUCE's own hash decodes it character by
    character, several times slower on ids and paths. Thread: any.

    Deliberately not noexcept: libstdc++ then keeps each key's hash in its
    node, so a look-up compares hashes and reads the text of the one key
    that matches, rather than comparing (and rehashing) the text of every
    key in the bucket. In a table of a hundred thousand ids each of those
    texts is a cache miss of its own. */
struct StringHash
{
    size_t operator() (const juce::String& text) const
    {
        const char* bytes = text.toRawUTF8();
        return std::hash<std::string_view> {}(std::string_view (bytes, std::strlen (bytes)));
    }
};

} // namespace quorvalen
