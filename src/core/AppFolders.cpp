#include "core/AppFolders.h"

namespace quorvalen
{

juce::File userDataFolder()
{
    // The XDG base-directory rule: a relative $XDG_DATA_HOME is to be ignored.
    const auto dataHome = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    const auto base = juce::File::isAbsolutePath (dataHome)
                          ? juce::File (dataHome)
                          : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");
    return base.getChildFile ("Quorvalen");
}

juce::File temporaryDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Quorvalen");
}

} // namespace quorvalen
