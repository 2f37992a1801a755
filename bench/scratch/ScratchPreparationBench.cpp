// Preparing a scratch source from the library benchmarks' ten-minute stereo
// 48 kHz WAV (and its MP3 where lame is installed): a 25-second window one
// minute in, as a session opens it.
//
// Cold: each iteration empties the cache folder first (untimed), so the
// window is decoded, reversed, warped where asked, written as a 32-bit float
// entry, flushed and read back. Hit: the entry exists and is read whole.
// BM_PrepareLongUnwarped takes a five-minute window, which is handed out as
// read without a cache entry. "xRealTime" is seconds of window per second of
// wall time.

#include "engine/AudioFileReader.h"
#include "scratch/ScratchSourcePreparation.h"
#include "support/BenchAudio.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <chrono>

namespace quorvalen::bench
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr double windowStartMs = 60000.0;
constexpr double windowMs = 25000.0;
constexpr double longWindowMs = 300000.0;

juce::AudioFormatManager& basicFormats()
{
    static juce::AudioFormatManager formats;
    if (formats.getNumKnownFormats() == 0)
        formats.registerBasicFormats();
    return formats;
}

AudioReaderFactory readerFactory()
{
    return [] (const juce::File& file) { return openAudioFileReader (basicFormats(), file); };
}

enum class Cache
{
    cold,
    warm
};

void prepareWindow (benchmark::State& state, const juce::File& source, ScratchPreparationRequest request, Cache cache,
                    const char* folderName)
{
    if (source == juce::File())
    {
        state.SkipWithError ("no source file");
        return;
    }
    request.sourceFile = source;
    const auto folder = BenchSources::get().getFolder().getChildFile (folderName);
    folder.deleteRecursively();

    PreparedScratchSource prepared;
    juce::String error;
    if (cache == Cache::warm && ! prepareScratchSource (request, folder, readerFactory(), prepared, error, {}, {}))
    {
        state.SkipWithError (("warming the cache failed: " + error).toRawUTF8());
        return;
    }

    double wallSeconds = 0.0, windowSeconds = 0.0;
    for (auto _ : state)
    {
        if (cache == Cache::cold)
            folder.deleteRecursively();
        const auto start = Clock::now();
        const bool ok = prepareScratchSource (request, folder, readerFactory(), prepared, error, {}, {});
        const auto elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        if (! ok)
        {
            state.SkipWithError (error.toRawUTF8());
            break;
        }
        state.SetIterationTime (elapsed);
        wallSeconds += elapsed;
        windowSeconds += (double) prepared.buffer->getNumSamples() / prepared.sampleRate;
    }
    folder.deleteRecursively();
    state.counters["xRealTime"] = timesRealTime (windowSeconds, wallSeconds);
    state.counters["cached"] = prepared.cacheFile != juce::File() ? 1.0 : 0.0;
}

ScratchPreparationRequest window (double durationMs = windowMs)
{
    ScratchPreparationRequest request;
    request.inMs = windowStartMs;
    request.durationMs = durationMs;
    request.reversed = true;
    return request;
}

ScratchPreparationRequest warpedWindow (const char* mode)
{
    auto request = window();
    request.warpEnabled = true;
    request.warpMode = mode;
    request.tempoRatio = 1.25;
    request.semitones = -2.0;
    return request;
}

void BM_PrepareUnwarpedCold (benchmark::State& state)
{
    prepareWindow (state, BenchSources::get().wav(), window(), Cache::cold, "scratch-unwarped");
}

void BM_PrepareUnwarpedColdFromMp3 (benchmark::State& state)
{
    const auto mp3 = BenchSources::get().mp3();
    if (mp3 == juce::File())
    {
        state.SkipWithError (("no MP3 source: " + BenchSources::get().mp3Problem).toRawUTF8());
        return;
    }
    prepareWindow (state, mp3, window(), Cache::cold, "scratch-mp3");
}

void BM_PrepareWarpedRhythmicCold (benchmark::State& state)
{
    prepareWindow (state, BenchSources::get().wav(), warpedWindow ("rhythmic"), Cache::cold, "scratch-rhythmic");
}

void BM_PrepareWarpedComplexCold (benchmark::State& state)
{
    prepareWindow (state, BenchSources::get().wav(), warpedWindow ("complex"), Cache::cold, "scratch-complex");
}

void BM_PrepareCacheHit (benchmark::State& state)
{
    prepareWindow (state, BenchSources::get().wav(), warpedWindow ("rhythmic"), Cache::warm, "scratch-hit");
}

void BM_PrepareLongUnwarped (benchmark::State& state)
{
    prepareWindow (state, BenchSources::get().wav(), window (longWindowMs), Cache::cold, "scratch-long");
}
} // namespace

BENCHMARK (BM_PrepareUnwarpedCold)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
BENCHMARK (BM_PrepareUnwarpedColdFromMp3)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_PrepareWarpedRhythmicCold)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_PrepareWarpedComplexCold)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_PrepareCacheHit)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);
BENCHMARK (BM_PrepareLongUnwarped)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

} // namespace quorvalen::bench

BENCHMARK_MAIN();
