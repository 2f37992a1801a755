// Decoding a ten-minute 128 kbit/s stereo MP3 (the peaks benchmark's signal,
// encoded once by the installed lame) into a fresh decoded-audio cache: through
// the lame program, as the backend does when it finds one, and through JUCE's
// built-in reader, which the cache falls back to when it does not. Each
// iteration empties the cache first (untimed) and times one getOrDecode, which
// ends with the 16-bit WAV entry in place; "xRealTime" is seconds of audio per
// second of wall time. Slow: a few iterations only. And how soon a decode
// through lame ends once it is asked to stop, as a shut-down asks it.

#include "library/DecodedAudioCache.h"
#include "support/BenchAudio.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvalen::bench
{
namespace
{
using Clock = std::chrono::steady_clock;

void decodeIntoFreshCache (benchmark::State& state, const char* name, DecodedAudioCache::ProgramLocator findDecoder)
{
    const auto mp3 = BenchSources::get().mp3();
    if (mp3 == juce::File())
    {
        state.SkipWithError (("no MP3 source: " + BenchSources::get().mp3Problem).toRawUTF8());
        return;
    }

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto folder = BenchSources::get().getFolder().getChildFile (name);

    double wallSeconds = 0.0;
    juce::int64 entryBytes = 0;
    for (auto _ : state)
    {
        folder.deleteRecursively();
        DecodedAudioCache cache { folder, findDecoder };

        const auto start = Clock::now();
        const auto entry = cache.getOrDecode (mp3, formats);
        const auto elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        if (entry == juce::File() || entry == mp3)
        {
            state.SkipWithError ("the MP3 was not decoded into the cache");
            break;
        }
        state.SetIterationTime (elapsed);
        wallSeconds += elapsed;
        entryBytes = entry.getSize();
    }
    folder.deleteRecursively();
    state.counters["xRealTime"] = timesRealTime (sourceSeconds * (double) state.iterations(), wallSeconds);
    state.counters["entryMB"] = (double) entryBytes / 1.0e6;
}

void BM_DecodeMp3WithLame (benchmark::State& state)
{
    if (DecodedAudioCache::findLameProgram() == juce::File())
    {
        state.SkipWithError ("skipped: lame is not installed (scripts/setup installs it)");
        return;
    }
    decodeIntoFreshCache (state, "decoded-lame", DecodedAudioCache::findLameProgram);
}

void BM_DecodeMp3WithJuceReader (benchmark::State& state)
{
    decodeIntoFreshCache (state, "decoded-juce", [] { return juce::File(); });
}

/** A decode through lame stopped a moment after it began, as a shut-down
    stops it: from the stop request until getOrDecode has returned
    ("stopMs"). The backend's pool gives its jobs five seconds to end. */
void BM_StopADecodeWithLame (benchmark::State& state)
{
    if (DecodedAudioCache::findLameProgram() == juce::File())
    {
        state.SkipWithError ("skipped: lame is not installed (scripts/setup installs it)");
        return;
    }
    const auto mp3 = BenchSources::get().mp3();
    if (mp3 == juce::File())
    {
        state.SkipWithError (("no MP3 source: " + BenchSources::get().mp3Problem).toRawUTF8());
        return;
    }
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const auto folder = BenchSources::get().getFolder().getChildFile ("decoded-stopped");
    // Long enough for lame to be running: a whole decode takes seconds.
    constexpr auto runningFor = std::chrono::milliseconds (300);

    double stopSeconds = 0.0;
    for (auto _ : state)
    {
        folder.deleteRecursively();
        DecodedAudioCache cache { folder, DecodedAudioCache::findLameProgram };
        std::atomic<bool> stop { false };
        Clock::time_point returned;
        juce::File entry;
        std::thread decode ([&]
        {
            entry = cache.getOrDecode (mp3, formats, [&] { return stop.load(); });
            returned = Clock::now();
        });
        std::this_thread::sleep_for (runningFor);
        const auto asked = Clock::now();
        stop = true;
        decode.join();
        if (entry != juce::File())
        {
            state.SkipWithError ("the decode ended before it was stopped");
            break;
        }
        const auto elapsed = std::chrono::duration<double> (returned - asked).count();
        state.SetIterationTime (elapsed);
        stopSeconds += elapsed;
    }
    folder.deleteRecursively();
    state.counters["stopMs"] = state.iterations() > 0 ? 1000.0 * stopSeconds / (double) state.iterations() : 0.0;
}

BENCHMARK (BM_DecodeMp3WithLame)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (2);
BENCHMARK (BM_DecodeMp3WithJuceReader)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (2);
BENCHMARK (BM_StopADecodeWithLame)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
