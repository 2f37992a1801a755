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

/** A makeTemporaryFolder folder for an owner's lifetime, deleted with its contents. */
struct ScopedTemporaryFolder
{
    explicit ScopedTemporaryFolder (const juce::String& prefix) : folder (makeTemporaryFolder (prefix)) {}
    ~ScopedTemporaryFolder() { folder.deleteRecursively(); }
    ScopedTemporaryFolder (const ScopedTemporaryFolder&) = delete;
    ScopedTemporaryFolder& operator= (const ScopedTemporaryFolder&) = delete;

    const juce::File folder;
};

} // namespace quorvalen::test
