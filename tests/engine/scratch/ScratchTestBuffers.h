#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <cmath>
#include <memory>
#include <vector>

namespace quorvalen::test
{
/** A buffer holding one value throughout, so every sound the platter makes is
    that value times its amplitude (gate, gain, edge fade). */
inline std::shared_ptr<juce::AudioBuffer<float>> constantBuffer (int numChannels, int numSamples, float value)
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (numChannels, numSamples);
    for (int c = 0; c < numChannels; ++c)
        juce::FloatVectorOperations::fill (buffer->getWritePointer (c), value, numSamples);
    return buffer;
}

/** A different sine per channel, so a channel read from the wrong one cannot pass. */
inline std::shared_ptr<juce::AudioBuffer<float>> sineBuffer (int numSamples, double rateHz)
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, numSamples);
    for (int i = 0; i < numSamples; ++i)
    {
        buffer->setSample (0, i, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * i / rateHz));
        buffer->setSample (1, i, 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 660.0 * i / rateHz));
    }
    return buffer;
}

/** Blocks of a live source, joined: `render` writes (channels, n). */
template <typename RenderBlock>
juce::AudioBuffer<float> pullBlocks (RenderBlock&& render, int totalSamples, int blockSamples, int numChannels = 2)
{
    juce::AudioBuffer<float> take (numChannels, totalSamples), block (numChannels, blockSamples);
    for (int done = 0; done < totalSamples; done += blockSamples)
    {
        const int n = std::min (blockSamples, totalSamples - done);
        block.clear();
        render (block.getArrayOfWritePointers(), numChannels, n);
        for (int c = 0; c < numChannels; ++c)
            take.copyFrom (c, done, block, c, 0, n);
    }
    return take;
}
} // namespace quorvalen::test
