// The offline render of a scratch pattern, as a bake runs it.
//
// - patternRender/<seconds>: a pattern of that many seconds of baby scratches
//   (the platter pushed and pulled a quarter turn at up to ±4× speed, the
//   crossfader cutting each stroke) rendered over a 60 s stereo record at
//   48 kHz. realTime is seconds of take rendered per second of wall time
//   (× real time).

#include "engine/scratch/ScratchLanes.h"
#include "scratch/ScratchPatternRecord.h"
#include "scratch/ScratchPatternRender.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace quorvalen::bench
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr juce::int64 pointSpacingUs = 5000;  // the recorder's spacing under the hand

std::shared_ptr<const juce::AudioBuffer<float>> noiseRecord (int seconds)
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, (int) rateHz * seconds);
    juce::Random random (7);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < buffer->getNumSamples(); ++i)
            buffer->setSample (c, i, random.nextFloat() - 0.5f);
    return buffer;
}

ScratchPattern babyScratches (int seconds)
{
    ScratchPattern pattern;
    pattern.id = "bench";
    pattern.name = "Baby scratches";
    pattern.durationUs = (juce::int64) seconds * 1000000;
    pattern.cropEndUs = pattern.durationUs;
    for (juce::int64 t = 0; t <= pattern.durationUs; t += pointSpacingUs)
    {
        const auto atSeconds = (double) t / 1.0e6;
        // Two strokes a second around 10 turns in: a quarter turn each way.
        pattern.platter.push_back ({ t, 10.0 + 0.125 * std::sin (2.0 * juce::MathConstants<double>::pi * 2.0 * atSeconds), true });
        pattern.crossfader.push_back ({ t, std::fmod (atSeconds * 4.0, 1.0) < 0.5 ? 0.0 : 1.0 });
    }
    return pattern;
}

void BM_PatternRender (benchmark::State& state)
{
    const auto seconds = (int) state.range (0);
    const auto record = noiseRecord (60);
    const auto pattern = babyScratches (seconds);
    for (auto _ : state)
    {
        auto take = renderScratchPattern (pattern, record, rateHz);
        benchmark::DoNotOptimize (take.getReadPointer (0));
    }
    state.counters["realTime"] = benchmark::Counter ((double) state.iterations() * seconds, benchmark::Counter::kIsRate);
}
BENCHMARK (BM_PatternRender)->Name ("ScratchPattern/patternRender")->Arg (10)->Arg (60)->Unit (benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
