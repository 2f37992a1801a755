#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** "Quorvalen" in the user's application-data folder ($XDG_CONFIG_HOME or
    ~/.config here), home of the plugin catalogue and the decoded and peaks caches. */
juce::File userDataFolder();

/** "Quorvalen" in the temporary folder. */
juce::File temporaryDataFolder();

} // namespace quorvalen
