#pragma once

// The long source files the library benchmarks read: ten minutes of stereo at
// 48 kHz, written once per run into a folder of the run's own and removed at
// exit. The signal is two slowly swelling tones with a little noise, so the
// peaks vary and an MP3 encoder has real work.

#include "core/ExternalProgram.h"
#include "support/TemporaryFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <memory>

namespace quorvalen::bench
{

constexpr double sourceRateHz = 48000.0;
constexpr double sourceSeconds = 600.0;
constexpr int sourceChannels = 2;

/** Seconds of audio processed per second of wall time. */
inline double timesRealTime (double audioSeconds, double wallSeconds)
{
    return wallSeconds > 0.0 ? audioSeconds / wallSeconds : 0.0;
}

/** Two tones, one per channel, swelling slowly, with a little noise. */
struct SwellingTones
{
    double leftHz = 220.0, rightHz = 331.0;
    double swellHz = 0.1, swellPhase = 0.0;
    double leftLevel = 0.6, rightLevel = 0.4, noiseLevel = 0.05;
    int noiseSeed = 13;
};

/** Writes the tones as a 16-bit stereo WAV, block by block (ten minutes as
    floats would take 230 MB). False when the file could not be written. */
inline bool writeTonesWav (const juce::File& file, double seconds, double rateHz, const SwellingTones& tones)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (stream->failedToOpen())
        return false;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rateHz, (unsigned int) sourceChannels, 16, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();  // the writer owns it now

    constexpr int blockSamples = 48000;
    constexpr double twoPi = 6.283185307179586;
    const auto totalSamples = (juce::int64) (seconds * rateHz);
    juce::AudioBuffer<float> block (sourceChannels, blockSamples);
    juce::Random noise (tones.noiseSeed);
    for (juce::int64 start = 0; start < totalSamples; start += blockSamples)
    {
        const auto count = (int) juce::jmin ((juce::int64) blockSamples, totalSamples - start);
        for (int i = 0; i < count; ++i)
        {
            const auto t = (double) (start + i) / rateHz;
            const auto swell = 0.5 + 0.4 * std::sin (twoPi * tones.swellHz * t + tones.swellPhase);
            block.setSample (0, i, (float) (swell * tones.leftLevel * std::sin (twoPi * tones.leftHz * t)
                                            + tones.noiseLevel * (noise.nextFloat() - 0.5f)));
            block.setSample (1, i, (float) (swell * tones.rightLevel * std::sin (twoPi * tones.rightHz * t)
                                            + tones.noiseLevel * (noise.nextFloat() - 0.5f)));
        }
        if (! writer->writeFromAudioSampleBuffer (block, 0, count))
            return false;
    }
    return true;
}

/** The bench signal: ten minutes at 48 kHz unless told otherwise. */
inline bool writeSourceWav (const juce::File& file, double seconds = sourceSeconds, double rateHz = sourceRateHz)
{
    return writeTonesWav (file, seconds, rateHz, {});
}

/** Encodes the WAV as a 128 kbit/s MP3 with the installed lame. Empty when it
    worked, else why not. */
inline juce::String encodeMp3 (const juce::File& wav, const juce::File& mp3)
{
    const auto lame = findProgram ("lame");
    if (lame == juce::File())
        return "lame is not installed";
    const auto run = runProgram ({ lame.getFullPathName(), "--quiet", "-b", "128", wav.getFullPathName(), mp3.getFullPathName() },
                                 600000);
    return run.succeeded() ? juce::String() : "lame failed: " + run.output;
}

/** The run's folder and its sources, each made on first use; removed at exit. */
class BenchSources
{
public:
    static BenchSources& get()
    {
        static BenchSources instance;
        return instance;
    }

    const juce::File& getFolder() const noexcept { return folder; }

    /** The WAV, or an empty file when it could not be written. */
    juce::File wav()
    {
        if (! wavMade)
        {
            wavMade = true;
            if (! writeSourceWav (wavFile))
                wavFile.deleteFile();
        }
        return wavFile.existsAsFile() ? wavFile : juce::File();
    }

    /** The MP3 of the same signal; an empty file and the reason in
        `mp3Problem` when there is none. */
    juce::File mp3()
    {
        if (! mp3Made)
        {
            mp3Made = true;
            const auto source = wav();
            mp3Problem = source == juce::File() ? juce::String ("the source WAV could not be written")
                                                : encodeMp3 (source, mp3File);
        }
        return mp3Problem.isEmpty() && mp3File.existsAsFile() ? mp3File : juce::File();
    }

    juce::String mp3Problem;

private:
    BenchSources() = default;
    ~BenchSources() { folder.deleteRecursively(); }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-library-bench-");
    juce::File wavFile = folder.getChildFile ("source.wav");
    juce::File mp3File = folder.getChildFile ("source.mp3");
    bool wavMade = false, mp3Made = false;
};

} // namespace quorvalen::bench
