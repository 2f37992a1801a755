#pragma once

#include "plugins/PluginCatalogue.h"
#include "plugins/PluginHost.h"
#include "support/BridgeExchange.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace quorvalen::test
{

/** The test plugin bundle of that name, built beside the tests. */
inline juce::File pluginFixture (const juce::String& name)
{
    return juce::File (QUORVALEN_TEST_PLUGIN_DIR).getChildFile (name + ".vst3");
}

/** Links the named test plugins into the private ~/.vst3 of a backend's
    world, where its scans look. A link keeps the bundle's name, which names
    the module inside it. */
inline void installPluginFixtures (const juce::File& root, const juce::StringArray& names)
{
    const auto folder = root.getChildFile ("home/.vst3");
    folder.createDirectory();
    for (const auto& name : names)
        pluginFixture (name).createSymbolicLink (folder.getChildFile (name + ".vst3"), true);
}

/** The plugin, insert and project messages of a request's answer. */
inline bool isPluginOrProjectMessage (const WsTestClient::Message& message)
{
    return message.type.startsWith ("PLUGIN_") || message.type.startsWith ("TRACK_PLUGIN")
        || isProjectOrHistoryMessage (message);
}

/** A catalogue in `folder` that knows the named test plugins, as a scan
    would have left it, without starting a scan worker. Examines the bundles
    in this process. Thread: message. */
inline std::unique_ptr<PluginCatalogue> makeFixtureCatalogue (const juce::File& folder, const juce::StringArray& names)
{
    juce::VST3PluginFormat format;
    juce::KnownPluginList list;
    for (const auto& name : names)
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, pluginFixture (name).getFullPathName());
        for (const auto* description : found)
            list.addType (*description);
    }
    folder.createDirectory();
    list.createXml()->writeTo (folder.getChildFile ("known-plugins.xml"));
    return std::make_unique<PluginCatalogue> (folder);
}

/** The gain fixture's saved state at the linear gain given (0 .. 2); empty
    when the fixture cannot be made. */
inline juce::String gainPluginState (float linearGain, double rateHz, int blockSamples)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, pluginFixture ("QuorvalenTestGain").getFullPathName());
    if (found.size() != 1)
        return {};
    juce::String error;
    const auto plugin = format.createInstanceFromDescription (*found[0], rateHz, blockSamples, error);
    if (plugin == nullptr || plugin->getParameters().isEmpty())
        return {};
    plugin->getParameters()[0]->setValueNotifyingHost (linearGain / 2.0f);  // 0..2 linear
    juce::MemoryBlock state;
    plugin->getStateInformation (state);
    return memoryBlockToBase64 (state);
}

} // namespace quorvalen::test
