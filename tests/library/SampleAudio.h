#pragma once

// Signals and read-back helpers for the sample export tests.
#include "support/AudioFixtures.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace quorvalen::test
{

constexpr double sampleTestRateHz = 44100.0;
/** One step of a 24-bit sample, with room for the rounding of the writer. */
constexpr float sample24BitTolerance = 1.5f / 8388608.0f;

/** Seeded noise, a different stream per channel, so a sample taken from the
    wrong position or the wrong channel cannot match. */
inline juce::AudioBuffer<float> channelNoise (int channels, int frames, int seed = 7)
{
    juce::AudioBuffer<float> noise (channels, frames);
    juce::Random random (seed);
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < frames; ++k)
            noise.setSample (c, k, 0.5f * (2.0f * random.nextFloat() - 1.0f));
    return noise;
}

inline juce::AudioBuffer<float> sineWave (int channels, int frames, double frequencyHz, float amplitude = 0.5f)
{
    juce::AudioBuffer<float> sine (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int k = 0; k < frames; ++k)
            sine.setSample (c, k, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequencyHz * k / sampleTestRateHz));
    return sine;
}

struct ReadBack
{
    juce::AudioBuffer<float> audio;
    double rateHz = 0.0;
    int bitsPerSample = 0;
};

inline ReadBack readWavFile (const juce::File& file)
{
    ReadBack result;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return result;
    result.rateHz = reader->sampleRate;
    result.bitsPerSample = (int) reader->bitsPerSample;
    result.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&result.audio, 0, (int) reader->lengthInSamples, 0, true, true);
    return result;
}

/** The first frame where `actual` channel c differs from `expected` channel
    sourceChannel (c when negative) at sourceStart + k by more than a 24-bit
    step; -1 when every frame matches. */
inline int firstMismatch (const juce::AudioBuffer<float>& actual, const juce::AudioBuffer<float>& expected, int sourceStart,
                          int channel, int sourceChannel = -1)
{
    const auto from = sourceChannel < 0 ? channel : sourceChannel;
    for (int k = 0; k < actual.getNumSamples(); ++k)
        if (std::abs (actual.getSample (channel, k) - expected.getSample (from, sourceStart + k)) > sample24BitTolerance)
            return k;
    return -1;
}

inline float rmsOf (const juce::AudioBuffer<float>& audio, int channel, int start, int frames)
{
    return audio.getRMSLevel (channel, start, frames);
}

/** Upward zero crossings per second over the frames: the frequency of a sine. */
inline double crossingsPerSecond (const juce::AudioBuffer<float>& audio, int channel, int start, int frames)
{
    int crossings = 0;
    for (int k = start + 1; k < start + frames; ++k)
        if (audio.getSample (channel, k - 1) < 0.0f && audio.getSample (channel, k) >= 0.0f)
            ++crossings;
    return crossings * sampleTestRateHz / frames;
}

} // namespace quorvalen::test
