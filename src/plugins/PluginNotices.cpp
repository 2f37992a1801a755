#include "plugins/PluginNotices.h"

#include "core/Replies.h"

namespace quorvalen
{

void broadcastPluginNotice (Replies& replies, const juce::String& message, const juce::String& severity)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("message", message);
    payload->setProperty ("severity", severity);
    replies.broadcast ("PLUGIN_NOTICE", juce::var (payload));
}

juce::String uninstalledPluginsText (const juce::StringArray& names)
{
    if (names.isEmpty())
        return {};
    if (names.size() == 1)
        return names[0]
             + " is not installed on this computer, so that insert plays unprocessed. Its settings are kept, and "
               "return if you install it again.";

    juce::StringArray allButLast (names);
    allButLast.remove (allButLast.size() - 1);
    return allButLast.joinIntoString (", ") + " and " + names[names.size() - 1]
         + " are not installed on this computer, so those inserts play unprocessed. Their settings are kept, and "
           "return if you install them again.";
}

} // namespace quorvalen
