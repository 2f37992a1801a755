#pragma once

#include "plugins/PluginCatalogue.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace quorvalen::test
{

/** The test plugin bundle of that name, built beside the tests. */
inline juce::File pluginFixture (const juce::String& name)
{
    return juce::File (QUORVALEN_TEST_PLUGIN_DIR).getChildFile (name + ".vst3");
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

} // namespace quorvalen::test
