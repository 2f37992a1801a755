#pragma once

// Free of GoogleTest, so the benchmarks use it too.

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <limits>
#include <memory>

namespace quorvalen::test
{

/** WAV content under any extension, with a reader that can be made to misbehave:
    any block reaching past failAfterSamples reports a read failure, as a file on a
    disk that gives up part-way does, and beforeRead (when set) runs before every
    block is read, on the reading thread. */
class ScriptedWavFormat : public juce::AudioFormat
{
public:
    struct Script
    {
        juce::int64 failAfterSamples = std::numeric_limits<juce::int64>::max() / 2;
        std::function<void (juce::int64 startSample, int numSamples)> beforeRead;
    };

    explicit ScriptedWavFormat (Script scriptToUse, const char* extension = ".wav")
        : juce::AudioFormat ("Scripted WAV", extension), script (std::move (scriptToUse))
    {
    }

    juce::Array<int> getPossibleSampleRates() override { return wav.getPossibleSampleRates(); }
    juce::Array<int> getPossibleBitDepths() override { return wav.getPossibleBitDepths(); }
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }

    juce::AudioFormatReader* createReaderFor (juce::InputStream* stream, bool deleteStreamIfOpeningFails) override
    {
        std::unique_ptr<juce::AudioFormatReader> inner (wav.createReaderFor (stream, deleteStreamIfOpeningFails));
        return inner == nullptr ? nullptr : new Reader (std::move (inner), script);
    }

    /** A reader of the file in this format, as a reader factory gives it; null when it cannot be read. */
    std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file)
    {
        auto stream = file.createInputStream();
        if (stream == nullptr)
            return nullptr;
        return std::unique_ptr<juce::AudioFormatReader> (createReaderFor (stream.release(), true));
    }

    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int, const juce::StringPairArray&, int) override
    {
        return nullptr;
    }

private:
    struct Reader : juce::AudioFormatReader
    {
        Reader (std::unique_ptr<juce::AudioFormatReader> wrapped, const Script& scriptToUse)
            : juce::AudioFormatReader (nullptr, "Scripted WAV"), inner (std::move (wrapped)), script (scriptToUse)
        {
            sampleRate = inner->sampleRate;
            bitsPerSample = inner->bitsPerSample;
            lengthInSamples = inner->lengthInSamples;
            numChannels = inner->numChannels;
            usesFloatingPointData = inner->usesFloatingPointData;
        }

        bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                          int numSamples) override
        {
            if (script.beforeRead)
                script.beforeRead (startSampleInFile, numSamples);
            if (startSampleInFile + numSamples > script.failAfterSamples)
                return false;
            return inner->readSamples (destChannels, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples);
        }

        std::unique_ptr<juce::AudioFormatReader> inner;
        const Script script;
    };

    juce::WavAudioFormat wav;
    const Script script;
};

} // namespace quorvalen::test
