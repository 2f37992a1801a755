#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class Replies;

/** Tells the user, in one sentence, about a plugin problem ("PLUGIN_NOTICE";
    severity "error" or "info"). Thread: message. */
void broadcastPluginNotice (Replies& replies, const juce::String& message, const juce::String& severity);

/** The sentence naming the inserts a loaded project uses that this computer
    does not have installed (each name once, in track and slot order); empty
    when there are none. */
juce::String uninstalledPluginsText (const juce::StringArray& names);

} // namespace quorvalen
