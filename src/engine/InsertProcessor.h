#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace quorvalen
{
/** What a track's effect chain calls for its plugin inserts, after the
    built-in effects and before the level gain. The track's plugin chain
    implements it; the effect chain holds it without owning it. */
class InsertProcessor
{
public:
    virtual ~InsertProcessor() = default;

    /** Thread: audio. Runs every insert over the region, in place. */
    virtual void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) = 0;

    /** Thread: message, while no block runs through the inserts. Settles every
        bypass crossfade at its end state. */
    virtual void resetBypassRamps() = 0;
};

} // namespace quorvalen
