#include "plugins/PluginCatalogue.h"

namespace quorvalen
{

bool PluginCatalogue::isKnownPlugin (const juce::String& identifier) const
{
    return knownIdentifiers.contains (identifier);
}

} // namespace quorvalen
