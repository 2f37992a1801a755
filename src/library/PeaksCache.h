#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** Waveform peaks kept as ".peaks" files in the user data folder. */
class PeaksCache
{
public:
    /** Creates the cache folder. Thread: message. */
    PeaksCache();
    explicit PeaksCache (juce::File folder);

    const juce::File& getFolder() const noexcept { return folder; }

private:
    juce::File folder;
};

} // namespace quorvalen
