#pragma once

#include <juce_core/juce_core.h>

namespace quorvalen
{

/** WAV copies of compressed sources, kept in the user data folder. */
class DecodedAudioCache
{
public:
    /** Creates the cache folder. Thread: message. */
    DecodedAudioCache();
    explicit DecodedAudioCache (juce::File folder);

    const juce::File& getFolder() const noexcept { return folder; }

private:
    juce::File folder;
};

} // namespace quorvalen
