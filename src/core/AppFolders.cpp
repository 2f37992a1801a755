#include "core/AppFolders.h"

namespace quorvalen
{

juce::File userDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Quorvalen");
}

juce::File temporaryDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("Quorvalen");
}

} // namespace quorvalen
