#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** The known VST3 effect plugins. Thread: message. */
class PluginCatalogue
{
public:
    PluginCatalogue() = default;

    bool isKnownPlugin (const juce::String& identifier) const;

private:
    juce::StringArray knownIdentifiers;
};

} // namespace quorvalen
