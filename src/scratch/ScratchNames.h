#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** The longest name sanitizeScratchName gives, in UTF-8 bytes. A take's file
    name adds at most 18 bytes to it ("-take-", eight characters, ".wav") and
    must stay within the 255 bytes a file name may hold. */
constexpr int maxScratchNameBytes = 200;

/** Text from a request or the document (a sample name, a pattern id) as one
    file or folder name that stays where it is put: trimmed; each of
    < > : " / \ | ? * and every control character replaced by an underscore;
    cut to maxScratchNameBytes at a character boundary and trimmed again;
    "Scratch" when nothing is left or only dots are (".." would name the
    parent folder, "." the folder itself); a leading '~' becomes an
    underscore too (juce::File reads "~" and "~name" as home folders).
    Thread: any. */
juce::String sanitizeScratchName (const juce::String& text);

/** The folder one pattern's bakes go to: a direct child of the "scratches"
    folder given, named by the pattern id through sanitizeScratchName, so no
    id reaches outside it. Different ids may share a folder ("a/b", "a:b").
    Thread: any. */
juce::File scratchPatternFolder (const juce::File& scratchesFolder, const juce::String& patternId);

} // namespace quorvalen
