#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstring>

namespace quorvalen::test
{

/** Uniform white noise within ±level, its own sequence per seed, every
    channel different (a channel swapped or copied cannot pass). */
inline juce::AudioBuffer<float> noise (int channels, int samples, float level, int seed = 3)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, (random.nextFloat() * 2 - 1) * level);
    return buffer;
}

/** The same shape and every sample the same to the bit. */
inline bool sameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (std::memcmp (a.getReadPointer (c), b.getReadPointer (c), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

} // namespace quorvalen::test
