#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorvalen::test
{

/** A spoken sentence (espeak-ng's voice, mono at its own 22 050 Hz) with
    steady white noise added at `noiseRms`, and the clean speech beside it, so
    a denoiser's result can be measured against what was said. */
struct NoisySpeech
{
    juce::AudioBuffer<float> clean, noisy;
    double rateHz = 0.0;
};

inline NoisySpeech makeNoisySpeech (const juce::File& folder, float noiseRms, unsigned int seed = 7)
{
    NoisySpeech speech;
    const auto spoken = folder.getChildFile ("spoken.wav");
    juce::ChildProcess espeak;
    const juce::StringArray command { "espeak-ng", "-w", spoken.getFullPathName(),
                                      "Record the vocal again, keep the quiet breath before the chorus and the last long note" };
    if (! espeak.start (command) || ! espeak.waitForProcessToFinish (30000) || espeak.getExitCode() != 0)
    {
        ADD_FAILURE() << "espeak-ng did not speak (scripts/setup installs it)";
        return speech;
    }
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (spoken));
    if (reader == nullptr)
    {
        ADD_FAILURE() << "espeak-ng wrote no readable WAV";
        return speech;
    }
    speech.rateHz = reader->sampleRate;
    speech.clean.setSize (1, (int) reader->lengthInSamples);
    reader->read (&speech.clean, 0, speech.clean.getNumSamples(), 0, true, false);
    speech.noisy.makeCopyOf (speech.clean);
    juce::Random random ((juce::int64) seed);
    const float uniformToRms = noiseRms * std::sqrt (3.0f);  // a uniform sample in -1..1 has RMS 1 / sqrt 3
    for (int i = 0; i < speech.noisy.getNumSamples(); ++i)
        speech.noisy.addSample (0, i, (random.nextFloat() * 2.0f - 1.0f) * uniformToRms);
    return speech;
}

/** 10 log10 of the clean signal's energy over that of what differs from it, in dB. */
inline double snrDb (const float* clean, const float* heard, int numSamples)
{
    double signal = 0.0, error = 0.0;
    for (int i = 0; i < numSamples; ++i)
    {
        signal += (double) clean[i] * clean[i];
        error += ((double) heard[i] - clean[i]) * ((double) heard[i] - clean[i]);
    }
    return 10.0 * std::log10 (signal / std::max (error, 1.0e-30));
}

/** The energy of `heard` in the 20 ms windows where the clean speech is
    silent (its pauses) and in those where it is clearly heard. */
struct SpeechEnergies
{
    double pauses = 0.0, speech = 0.0;
};

inline SpeechEnergies energiesBySpeech (const float* clean, const float* heard, int numSamples, double rateHz)
{
    const int window = (int) (rateHz / 50.0);
    SpeechEnergies energies;
    for (int start = 0; start + window <= numSamples; start += window)
    {
        double spoken = 0.0, heardEnergy = 0.0;
        for (int i = start; i < start + window; ++i)
        {
            spoken += (double) clean[i] * clean[i];
            heardEnergy += (double) heard[i] * heard[i];
        }
        if (spoken < 1.0e-6 * window)
            energies.pauses += heardEnergy;
        else if (spoken > 1.0e-3 * window)
            energies.speech += heardEnergy;
    }
    return energies;
}

inline double decibels (double energyRatio)
{
    return 10.0 * std::log10 (energyRatio);
}

/** The lag (in samples, within +-maxLag) at which `heard` best matches `clean`. */
inline int bestLag (const float* clean, const float* heard, int numSamples, int maxLag)
{
    int best = 0;
    double bestScore = -1.0e300;
    for (int lag = -maxLag; lag <= maxLag; ++lag)
    {
        double score = 0.0;
        for (int i = std::max (0, -lag); i < numSamples && i + lag < numSamples; ++i)
            score += (double) clean[i] * heard[i + lag];
        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

} // namespace quorvalen::test
