// Read-ahead-thread cost of one warped stream: WarpStretcher::render per
// 256-sample block at 48 kHz stereo, for each mode, unpitched and pitched.
// "budget%" is the share of the block's real-time budget (5.33 ms) one render
// takes on one core, in percent; a track of warped clips costs this per clip.
// renderBlockTail times every block for each engine at tempo 0.25, 1 and 4 and
// reports the slowest and the 99th-percentile block as fractions of that
// budget: a stretcher's spikes, not its mean, decide whether a block is late.
// makeStretcher is the message-thread cost of building a prepared stretcher.

#include "engine/WarpStretcher.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace quorvalen::bench
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;
constexpr int channels = 2;

const WarpMode modes[] = { WarpMode::rhythmic, WarpMode::tonal, WarpMode::complex };

// A chord rather than one sine, so the phase vocoder has several peaks to track.
void writeChord (float* const* output, int64_t position, int numFrames)
{
    for (int channel = 0; channel < channels; ++channel)
        for (int i = 0; i < numFrames; ++i)
        {
            const auto t = (double) (position + i) / rateHz;
            output[channel][i] = (float) (0.2 * std::sin (6.283185307179586 * 220.0 * t)
                                          + 0.2 * std::sin (6.283185307179586 * 277.2 * t)
                                          + 0.2 * std::sin (6.283185307179586 * (329.6 + 110.0 * channel) * t));
        }
}

/** range(0): mode index; range(1): pitch scale in percent. Tempo 0.9 so the
    stretcher always works, as a warped clip at a near tempo does. */
void renderBlock (benchmark::State& state)
{
    const auto mode = modes[state.range (0)];
    WarpStretcher stretcher (channels, rateHz, WarpStretcher::optionsForMode (mode), 1.0, 1024);
    stretcher.prepare (blockSamples);
    stretcher.tempoRatio = 0.9;
    stretcher.pitchScale = (double) state.range (1) / 100.0;

    std::vector<std::vector<float>> output (channels, std::vector<float> (blockSamples));
    float* pointers[] = { output[0].data(), output[1].data() };
    const auto render = [&]
    { return stretcher.render (pointers, blockSamples, [] (float* const* in, int64_t pos, int n) { writeChord (in, pos, n); }); };

    // Past the start delay and the first ratio change, into the steady state.
    for (int block = 0; block < 64; ++block)
        render();

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize (render());

    const auto elapsedSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    const auto audioSeconds = (double) state.iterations() * blockSamples / rateHz;
    state.counters["budget%"] = audioSeconds > 0.0 ? 100.0 * elapsedSeconds / audioSeconds : 0.0;
    state.counters["underruns"] = stretcher.underruns.load();
    state.SetLabel (std::string (warpModeName (mode)) + (state.range (1) == 100 ? "" : " pitched"));
}

BENCHMARK (renderBlock)->ArgsProduct ({ { 0, 1, 2 }, { 100, 150 } })->Unit (benchmark::kMicrosecond);

// The two RubberBand engines: "rhythmic" runs the faster one, "complex" the finer.
const WarpMode engines[] = { WarpMode::rhythmic, WarpMode::complex };

const char* engineName (WarpMode mode)
{
    return mode == WarpMode::complex ? "finer" : "faster";
}

/** range(0): engine index; range(1): tempo ratio in percent. */
void renderBlockTail (benchmark::State& state)
{
    const auto mode = engines[state.range (0)];
    const auto tempoRatio = (double) state.range (1) / 100.0;
    auto stretcher = makeWarpStretcher (channels, rateHz, blockSamples, mode, tempoRatio, std::nullopt, std::nullopt);

    std::vector<std::vector<float>> output (channels, std::vector<float> (blockSamples));
    float* pointers[] = { output[0].data(), output[1].data() };
    const auto render = [&]
    { return stretcher->render (pointers, blockSamples, [] (float* const* in, int64_t pos, int n) { writeChord (in, pos, n); }); };

    for (int block = 0; block < 64; ++block)
        render();

    std::vector<double> blockSeconds;
    blockSeconds.reserve ((size_t) state.max_iterations);

    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize (render());
        blockSeconds.push_back (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }

    std::sort (blockSeconds.begin(), blockSeconds.end());
    const auto budgetSeconds = blockSamples / rateHz;
    const auto p99Index = (size_t) std::ceil (0.99 * (double) blockSeconds.size()) - 1;
    state.counters["worst/budget"] = blockSeconds.back() / budgetSeconds;
    state.counters["p99/budget"] = blockSeconds[p99Index] / budgetSeconds;
    state.counters["underruns"] = stretcher->underruns.load();
    state.SetLabel (std::string (engineName (mode)) + " tempo " + std::to_string (tempoRatio).substr (0, 4));
}

// A fixed count, so every case's percentile rests on the same number of blocks.
BENCHMARK (renderBlockTail)->ArgsProduct ({ { 0, 1 }, { 25, 100, 400 } })->Iterations (4000)->Unit (benchmark::kMicrosecond);

/** range(0): engine index. */
void makeStretcher (benchmark::State& state)
{
    const auto mode = engines[state.range (0)];

    for (auto _ : state)
        benchmark::DoNotOptimize (makeWarpStretcher (channels, rateHz, blockSamples, mode, std::nullopt, std::nullopt, std::nullopt));

    state.SetLabel (engineName (mode));
}

BENCHMARK (makeStretcher)->Arg (0)->Arg (1)->Iterations (10)->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
