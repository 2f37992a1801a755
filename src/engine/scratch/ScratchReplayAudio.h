#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <memory>

namespace quorvalen
{

/** The audio a clip's scratch pattern replays over in place of the clip's
    file: the clip window as a scratch session on that clip plays it
    (reversed, stretched and pitched as the clip is), at the rate it was
    decoded at. A pattern's position of p seconds is sample p × rate of the
    buffer, as on the session's platter. Immutable once made; the buffer may
    be shared with whoever made it. */
struct ScratchReplayAudio
{
    std::shared_ptr<const juce::AudioBuffer<float>> buffer;
    double sampleRateHz = 0.0;

    bool hasAudio() const noexcept
    {
        return buffer != nullptr && buffer->getNumChannels() > 0 && buffer->getNumSamples() > 0 && sampleRateHz > 0.0;
    }
};

} // namespace quorvalen
