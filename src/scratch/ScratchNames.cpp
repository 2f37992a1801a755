#include "scratch/ScratchNames.h"

namespace quorvalen
{
namespace
{
const juce::String fallbackScratchName { "Scratch" };

bool isForbiddenInName (juce::juce_wchar c) noexcept
{
    return c < 0x20 || c == 0x7f || juce::String ("<>:\"/\\|?*").containsChar (c);
}

/** The longest start of `text`, in whole characters, of at most `maxBytes` UTF-8 bytes. */
juce::String utf8Prefix (const juce::String& text, int maxBytes)
{
    auto end = text.getCharPointer();
    int bytes = 0;
    while (! end.isEmpty())
    {
        const auto next = (int) juce::CharPointer_UTF8::getBytesRequiredFor (*end);
        if (bytes + next > maxBytes)
            break;
        bytes += next;
        ++end;
    }
    return juce::String (text.getCharPointer(), end);
}

bool isOnlyDots (const juce::String& text)
{
    return text.containsOnly (".");
}
} // namespace

juce::String sanitizeScratchName (const juce::String& text)
{
    juce::String name;
    for (auto c : text.trim())
        name += isForbiddenInName (c) ? juce::juce_wchar ('_') : c;

    name = utf8Prefix (name.trim(), maxScratchNameBytes).trim();
    if (name.isEmpty() || isOnlyDots (name))
        return fallbackScratchName;
    // juce::File takes a child name that starts with '~' for a home folder.
    return name.startsWithChar ('~') ? "_" + name.substring (1) : name;
}

juce::File scratchPatternFolder (const juce::File& scratchesFolder, const juce::String& patternId)
{
    return scratchesFolder.getChildFile (sanitizeScratchName (patternId));
}

} // namespace quorvalen
