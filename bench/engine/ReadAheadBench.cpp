// How many clips one read-ahead thread keeps up with. N clips play through the
// clip player while the benchmark thread, standing in for the device, pulls
// the engine's output block by block as fast as the read-ahead lets it: before
// each block it waits until every clip holds its priming amount ahead, so the
// read-ahead thread is the bottleneck ("busy%" shows it near 100).
//
// xRealTime: seconds of timeline (all N clips) rendered per wall second; at 1
// the thread just keeps real time. clipsPerThread: N x xRealTime, the clips of
// this kind one thread sustains in real time with nothing else to do.
// busy%: the thread's CPU time per wall time. Below about 90 either the
// benchmark thread set the pace (the read-ahead rests 1 ms when every ring is
// full) or a busy machine gave the thread less than a core; clipsPerThreadCpu
// (N x audio seconds per CPU second of the thread) is then the better estimate.
// decodesPerBlock: reads of a file's samples (reader calls) per device block;
// decodedPerBlock: the file samples they decode (a clip plays 256 a block).
// Plain clips from 48 kHz files (copied) and 44.1 kHz files (resampled to the
// device's 48 kHz); warped clips (48 kHz) per engine at the mixed tempo ratios
// of BenchClips.h; and the load test's arrangement: 32 plain + 8 warped.
// Clips on the same region: N clips, one a track, all from the file's start
// at the timeline's start over 1 or 8 files (48 kHz, or 44.1 kHz resampled) (a big project placing the same
// items on many tracks), so N / files clips read each region at once;
// decodedPerClipBlock is decodedPerBlock / N: 256 when every clip decodes
// its own, 256 x files / N when each region is decoded once.

#include "support/BenchClips.h"
#include "support/ScriptedWavFormat.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <optional>

namespace quorvalen::bench
{
namespace
{
constexpr double fileSeconds = 30.0;
constexpr int blocksPerIteration = 188;  // about one second at 48 kHz

struct Load
{
    int plain = 0;
    double plainRateHz = 48000.0;
    int warped = 0;
    std::optional<WarpMode> warpMode;  // null: the load test's mix of modes
    /** 0: plain clip i starts i x 100 ms into the one plain file. Else the
        plain clips all start at the file's start, clip i in file i % this. */
    int sameRegionFiles = 0;
};

/** WAV readers that count their reads of samples and the samples read. */
struct CountingReaders
{
    CountingReaders()
    {
        test::ScriptedWavFormat::Script script;
        script.beforeRead = [this] (juce::int64, int numSamples)
        {
            decodes.fetch_add (1, std::memory_order_relaxed);
            decodedSamples.fetch_add (numSamples, std::memory_order_relaxed);
        };
        format = std::make_unique<test::ScriptedWavFormat> (std::move (script));
    }

    std::atomic<int64_t> decodes { 0 }, decodedSamples { 0 };
    std::unique_ptr<test::ScriptedWavFormat> format;
};

/** The load test's warped clips: four rhythmic, four tonal (both the faster engine). */
const WarpMode mixedModes[] = { WarpMode::rhythmic, WarpMode::rhythmic, WarpMode::rhythmic, WarpMode::rhythmic,
                                WarpMode::tonal,    WarpMode::tonal,    WarpMode::tonal,    WarpMode::tonal };

void playLoad (benchmark::State& state, const Load& load)
{
    CountingReaders readers;  // outlives the world, whose cache keeps readers
    BenchClipWorld world ([&readers] (const juce::File& file) { return readers.format->openReader (file); });
    const auto plainFile = world.source (fileSeconds, load.plainRateHz);
    const auto warpFile = world.source (fileSeconds, BenchClipWorld::deviceRateHz);
    juce::Array<juce::File> sameRegionFiles;
    for (int f = 0; f < load.sameRegionFiles; ++f)
    {
        sameRegionFiles.add (world.folder.getChildFile ("item" + juce::String (f) + ".wav"));
        if (! writeSourceWav (sameRegionFiles.getLast(), fileSeconds, load.plainRateHz))
            sameRegionFiles.getReference (f) = juce::File();
    }
    if (plainFile == juce::File() || warpFile == juce::File() || sameRegionFiles.contains (juce::File()))
    {
        state.SkipWithError ("the source files could not be written");
        return;
    }

    bool added = true;
    if (load.sameRegionFiles == 0)
        added = world.addClips (plainFile, load.plain, std::nullopt);
    // Added file after file in turn, as a project's tracks list their items:
    // the read-ahead serves equally full clips in that order.
    for (int i = 0; i < load.plain && load.sameRegionFiles > 0 && added; ++i)
        added = world.clips.addClip ("t" + juce::String (i), BenchClipWorld::clipId (i),
                                     sameRegionFiles[i % load.sameRegionFiles], 0.0, 0.0, 0.0, 0.1f);
    for (int i = 0; i < load.warped && added; ++i)
    {
        // Numbered after the plain clips, on their own in-points.
        const auto id = BenchClipWorld::clipId (load.plain + i);
        const auto mode = load.warpMode.value_or (mixedModes[(size_t) i % std::size (mixedModes)]);
        added = world.clips.addClip ("w" + juce::String (i % 2), id, warpFile, 0.0, 500.0 * i, 0.0, 0.1f)
                && world.clips.setClipWarp (id, true, juce::String (warpModeName (mode)),
                                            warpTempoRatios[(size_t) i % std::size (warpTempoRatios)], std::nullopt,
                                            std::nullopt);
    }
    if (! added || ! world.clips.awaitWarpBuilds (10000) || ! world.clips.primeClipSources (5000))
    {
        state.SkipWithError ("the clips could not be added and primed");
        return;
    }
    world.play();

    bool stalled = false;
    const auto decodesStart = readers.decodes.load();
    const auto decodedSamplesStart = readers.decodedSamples.load();
    const auto cpuStart = world.readAheadCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (auto _ : state)
        for (int b = 0; b < blocksPerIteration; ++b)
        {
            stalled = ! world.clips.primeClipSources (5000) || stalled;
            world.renderBlock();
        }
    const auto wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();
    const auto cpuSeconds = world.readAheadCpuSeconds() - cpuStart;
    const auto decodes = (double) (readers.decodes.load() - decodesStart);
    const auto decodedSamples = (double) (readers.decodedSamples.load() - decodedSamplesStart);

    uint64_t starved = 0;
    for (int i = 0; i < load.plain + load.warped; ++i)
        starved += world.clips.getClipStarvationCount (BenchClipWorld::clipId (i));

    const auto clipCount = load.plain + load.warped;
    const auto audioSeconds = (double) state.iterations() * blocksPerIteration * BenchClipWorld::blockSamples
                              / BenchClipWorld::deviceRateHz;
    const auto realTime = timesRealTime (audioSeconds, wallSeconds);
    state.counters["xRealTime"] = realTime;
    state.counters["clipsPerThread"] = realTime * clipCount;
    state.counters["busy%"] = wallSeconds > 0.0 ? 100.0 * cpuSeconds / wallSeconds : 0.0;
    state.counters["clipsPerThreadCpu"] = cpuSeconds > 0.0 ? audioSeconds * clipCount / cpuSeconds : 0.0;
    state.counters["starved"] = (double) starved;
    const auto blocks = (double) state.iterations() * blocksPerIteration;
    state.counters["decodesPerBlock"] = decodes / blocks;
    state.counters["decodedPerBlock"] = decodedSamples / blocks;
    if (load.sameRegionFiles > 0)
        state.counters["decodedPerClipBlock"] = decodedSamples / blocks / clipCount;
    if (stalled)
        state.SkipWithError ("a clip stayed unprimed for 5 s");
}

void plainClips (benchmark::State& state)
{
    playLoad (state, Load { (int) state.range (0), (double) state.range (1), 0, std::nullopt });
    state.SetLabel (std::to_string (state.range (0)) + " plain, " + std::to_string (state.range (1)) + " Hz files");
}

void sameRegionClips (benchmark::State& state)
{
    const auto clipCount = (int) state.range (0), files = (int) state.range (1);
    playLoad (state, Load { clipCount, (double) state.range (2), 0, std::nullopt, files });
    state.SetLabel (std::to_string (clipCount) + " plain over " + std::to_string (files) + " " + std::to_string (state.range (2))
                    + " Hz files, " + std::to_string (clipCount / files) + " on each region");
}

void warpedClips (benchmark::State& state)
{
    const auto mode = state.range (1) == 0 ? WarpMode::rhythmic : WarpMode::complex;
    playLoad (state, Load { 0, BenchClipWorld::deviceRateHz, (int) state.range (0), mode });
    state.SetLabel (std::to_string (state.range (0)) + " warped, "
                    + (mode == WarpMode::complex ? "finer engine (complex)" : "faster engine (rhythmic)"));
}

void loadTestArrangement (benchmark::State& state)
{
    playLoad (state, Load { 32, BenchClipWorld::deviceRateHz, 8, std::nullopt });
    state.SetLabel ("32 plain + 8 warped (4 rhythmic, 4 tonal)");
}

// Five seconds of timeline per case; a fixed count so every case renders the same audio.
BENCHMARK (plainClips)
    ->ArgsProduct ({ { 8, 16, 32, 64 }, { 48000, 44100 } })
    ->Iterations (5)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK (sameRegionClips)
    ->Args ({ 8, 1, 48000 })
    ->Args ({ 64, 1, 48000 })
    ->Args ({ 64, 8, 48000 })
    ->Args ({ 512, 8, 48000 })
    ->Args ({ 64, 8, 44100 })
    ->Iterations (5)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK (warpedClips)
    ->ArgsProduct ({ { 2, 4, 8, 16 }, { 0, 1 } })
    ->Iterations (5)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK (loadTestArrangement)->Iterations (5)->Unit (benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
