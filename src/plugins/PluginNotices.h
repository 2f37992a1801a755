#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{
class Replies;

/** Tells the user, in one sentence, about a plugin problem ("PLUGIN_NOTICE";
    severity "error" or "info"). Thread: message. */
void broadcastPluginNotice (Replies& replies, const juce::String& message, const juce::String& severity);
/** The payload of that message, for a reply to one client. */
juce::var pluginNoticePayload (const juce::String& message, const juce::String& severity);

/** The sentence naming the inserts a loaded project uses that this computer
    does not have installed (each name once, in track and slot order); empty
    when there are none. */
juce::String uninstalledPluginsText (const juce::StringArray& names);

/** The sentence naming the plugins that were set aside because the backend
    went down while they ran; empty when there are none. */
juce::String setAsidePluginsText (const juce::StringArray& names);

/** The sentence naming the plugins that were loaded when the backend went
    down on a thread none of its own started, none set aside; empty when
    there are none. */
juce::String suspectedPluginsText (const juce::StringArray& names);

/** The sentence naming the inserts a loaded project uses whose plugins are
    set aside (blacklisted); empty when there are none. */
juce::String setAsideProjectPluginsText (const juce::StringArray& names);

} // namespace quorvalen
