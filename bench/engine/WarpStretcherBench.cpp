// Read-ahead-thread cost of one warped stream: WarpStretcher::render per
// 256-sample block at 48 kHz stereo, for each mode, unpitched and pitched.
// "budget%" is the share of the block's real-time budget (5.33 ms) one render
// takes on one core, in percent; a track of warped clips costs this per clip.

#include "engine/WarpStretcher.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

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

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
