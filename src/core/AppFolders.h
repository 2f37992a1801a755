#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** "Quorvalen" in the user's data folder ($XDG_DATA_HOME, else
    ~/.local/share), home of the plugin catalogue and the decoded and peaks caches. */
juce::File userDataFolder();

/** "Quorvalen" in the temporary folder. */
juce::File temporaryDataFolder();

} // namespace quorvalen
