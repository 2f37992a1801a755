#pragma once

#include "core/BoundedJson.h"
#include "core/JsonText.h"
#include "core/JsonWriter.h"

#include <juce_core/juce_core.h>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quorvalen::test
{

/** The property names of a JSON object, in their order; none for anything else. */
inline std::vector<std::string> keysOf (const juce::var& object)
{
    std::vector<std::string> keys;
    if (auto* dynamicObject = object.getDynamicObject())
        for (const auto& property : dynamicObject->getProperties())
            keys.push_back (property.name.toString().toStdString());
    return keys;
}

inline juce::var jsonObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        object->setProperty (key, value);
    return juce::var (object);
}

/** The text JUCE's writer gave for a value, with its two escapes JSON lacks
    made standard: what the backend wrote before it had a writer of its own. */
inline std::string asJuceWroteIt (const juce::var& value, JsonLayout layout)
{
    const auto text = juce::JSON::toString (value, layout == JsonLayout::oneLine, 15);
    return withStandardJsonEscapes (std::string_view (text.toRawUTF8(), text.getNumBytesAsUTF8()));
}

/** What a client reads from a payload: the value written as JSON and parsed
    again. Payloads the backend writes as text (PreparedJson) are only
    inspectable this way. */
inline juce::var readBack (const juce::var& payload)
{
    juce::var parsed;
    const auto text = toJson (payload, JsonLayout::oneLine);
    if (parseJsonBounded (std::string_view (text), parsed, 256).failed())
        return {};
    return parsed;
}

/** What a writer streams, read back as a client would. */
inline juce::var readBack (const std::function<void (JsonStream&)>& write)
{
    std::string text;
    JsonStream json (text, JsonLayout::oneLine);
    write (json);
    juce::var parsed;
    if (parseJsonBounded (std::string_view (text), parsed, 256).failed())
        return {};
    return parsed;
}

} // namespace quorvalen::test
