/*
 * Words the notices about plugins that are missing, set aside or under suspicion, and packs a
 * sentence with its severity for clients. The text functions only build strings and send nothing;
 * their result can go to broadcastPluginNotice, or through pluginNoticePayload into a single
 * reply. Each returns an empty string for an empty list, so test for that before sending.
 */
#include "plugins/PluginNotices.h"

#include "core/Replies.h"

namespace quorvalen
{

namespace
{
/** "A", "A and B", "A, B and C". */
juce::String joinedNames (const juce::StringArray& names)
{
    // A single name comes back as it is; for an empty list JUCE's names[0] yields an empty string,
    // not an out-of-range read.
    if (names.size() < 2)
        return names[0];
    juce::StringArray allButLast (names);
    // For A, B and C the copy shrinks to A and B and joins as "A, B"; the last name then follows "
    // and ".
    allButLast.remove (allButLast.size() - 1);
    return allButLast.joinIntoString (", ") + " and " + names[names.size() - 1];
}
} // namespace

juce::var pluginNoticePayload (const juce::String& message, const juce::String& severity)
{
    // The var holds a counted reference, so the object goes with the last var that refers to it
    // and needs no delete.
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("message", message);
    payload->setProperty ("severity", severity);
    return juce::var (payload);
}

void broadcastPluginNotice (Replies& replies, const juce::String& message, const juce::String& severity)
{
    replies.broadcast ("PLUGIN_NOTICE", pluginNoticePayload (message, severity));
}

juce::String setAsidePluginsText (const juce::StringArray& names)
{
    if (names.isEmpty())
        return {};
    // Selects each singular or plural form below: "A was running", but "A and B were running".
    const bool one = names.size() == 1;
    return joinedNames (names) + (one ? " was" : " were")
         + " running when Quorvalen stopped unexpectedly last time, so " + (one ? "it has" : "they have")
         + " been set aside: inserts using " + (one ? "it" : "them")
         + " play unprocessed and keep their settings. After updating or reinstalling " + (one ? "it" : "them")
         + ", clear the blacklist and rescan to use " + (one ? "it" : "them") + " again.";
}

juce::String suspectedPluginsText (const juce::StringArray& names)
{
    if (names.isEmpty())
        return {};
    return "Quorvalen stopped unexpectedly last time on a thread started by a plugin while " + joinedNames (names)
         + " were loaded. None was set aside; if it happens again, remove them one at a time to find the one at fault.";
}

juce::String setAsideProjectPluginsText (const juce::StringArray& names)
{
    if (names.isEmpty())
        return {};
    const bool one = names.size() == 1;
    return joinedNames (names) + (one ? " is" : " are")
         + " set aside after stopping Quorvalen, so " + (one ? "that insert plays" : "those inserts play")
         + " unprocessed. " + (one ? "Its" : "Their")
         + " settings are kept, and return once you clear the blacklist and rescan.";
}

juce::String uninstalledPluginsText (const juce::StringArray& names)
{
    if (names.isEmpty())
        return {};
    // Noun, verb and pronouns all change with the count, so each case has its whole sentence.
    if (names.size() == 1)
        return names[0]
             + " is not installed on this computer, so that insert plays unprocessed. Its settings are kept, and "
               "return if you install it again.";

    return joinedNames (names)
         + " are not installed on this computer, so those inserts play unprocessed. Their settings are kept, and "
           "return if you install them again.";
}

} // namespace quorvalen
