#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** One insert slot of a track's plugin chain as the rest of the backend sees
    it. `identifier` is the plugin description's fileOrIdentifier, the key
    the catalogue finds the plugin by. Thread: any (a plain value). */
struct PluginSlotRecord
{
    juce::String slotId;  // a dashed UUID, unique within the chain
    juce::String identifier;
    juce::String format;
    juce::String name;
    juce::String manufacturer;
    bool bypassed = false;
};

/** What a caller may ask of a slot. A slot without a plugin instance (its
    plugin is not installed or failed to load), or one that does not exist,
    reports all false and 0. Thread: any (a plain value). */
struct PluginSlotInfo
{
    bool loaded = false;
    bool acceptsMidi = false;
    int numInputChannels = 0;
    int numOutputChannels = 0;
};

} // namespace quorvalen
