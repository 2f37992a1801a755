#pragma once

#include <juce_core/juce_core.h>
#include <initializer_list>
#include <utility>

namespace quorvalen::test
{

/** A JSON object with its properties in the given order. */
inline juce::var jsonObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [key, value] : properties)
        object->setProperty (key, value);
    return juce::var (object);
}

} // namespace quorvalen::test
