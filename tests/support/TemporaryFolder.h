#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>

namespace quorvalen::test
{

/** A new, empty folder in the temporary directory, made in one step, so test
    processes running in parallel never share one (looking for a free name and
    then creating it lets two of them pick the same name). The caller deletes it. */
inline juce::File makeTemporaryFolder (const juce::String& prefix)
{
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile (prefix + "XXXXXX")
                       .getFullPathName()
                       .toStdString();
    if (::mkdtemp (pattern.data()) == nullptr)
        return juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (prefix, "", false);
    return juce::File (pattern);
}

} // namespace quorvalen::test
