#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** One plugin slot of a track's insert chain, in chain order, as the
    project stores it. `state` is the plugin state as Base64 text, empty
    when none was captured. */
struct PluginSlotSpec
{
    juce::String slotId;
    juce::String identifier;
    juce::String format { "VST3" };
    juce::String name;
    juce::String manufacturer;
    bool bypassed = false;
    juce::String state;
};

} // namespace quorvalen
