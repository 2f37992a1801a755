// Cost of the track effects and the master dynamics per 256-sample stereo
// block at 48 kHz. The counter "budgetPercent" is the time per block as a
// percentage of the block's real-time budget (256 / 48000 s = 5.33 ms) on one
// core.
//
// The signal is a loud two-tone mix plus noise, so the compressors reduce,
// the saturation bends and the punch sees transients on every block. Each
// timed block includes copying fresh input into it (2 x 256 floats, a few
// tens of nanoseconds): pausing the timer per block would cost more.

#include "engine/BusCompressor.h"
#include "engine/SafetyLimiter.h"
#include "engine/TrackFxChain.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

namespace quorvalen::bench
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;
constexpr double blockBudgetSeconds = blockSamples / rateHz;

/** A few seconds of test signal, handed out one block at a time. */
class SignalSource
{
public:
    SignalSource()
        : signal (2, (int) rateHz * 2)
    {
        juce::Random random (7);
        for (int i = 0; i < signal.getNumSamples(); ++i)
        {
            const double t = i / rateHz;
            const float burst = (i / 4800) % 2 == 0 ? 1.0f : 0.3f;  // 100 ms steps for the punch
            const float tones = (float) (0.4 * std::sin (2 * juce::MathConstants<double>::pi * 110 * t)
                                         + 0.25 * std::sin (2 * juce::MathConstants<double>::pi * 1870 * t));
            signal.setSample (0, i, burst * (tones + 0.05f * (random.nextFloat() - 0.5f)));
            signal.setSample (1, i, burst * (0.8f * tones + 0.05f * (random.nextFloat() - 0.5f)));
        }
    }

    /** Copies the next block into `block` (2 x blockSamples). */
    void fill (juce::AudioBuffer<float>& block) noexcept
    {
        for (int c = 0; c < 2; ++c)
            block.copyFrom (c, 0, signal, c, position, blockSamples);
        position = (position + blockSamples) % (signal.getNumSamples() - blockSamples);
    }

private:
    juce::AudioBuffer<float> signal;
    int position = 0;
};

/** Times the loop itself, so the budget share prints as a plain number. */
class BudgetMeter
{
public:
    explicit BudgetMeter (benchmark::State& stateToReport, int tracksToReport = 1)
        : state (stateToReport), tracks (tracksToReport), start (Clock::now()) {}

    ~BudgetMeter()
    {
        const double seconds = std::chrono::duration<double> (Clock::now() - start).count();
        const double perBlock = state.iterations() > 0 ? seconds / (double) state.iterations() : 0.0;
        state.counters["budgetPercent"] = 100.0 * perBlock / blockBudgetSeconds;
        state.counters["tracks"] = tracks;
    }

private:
    using Clock = std::chrono::steady_clock;
    benchmark::State& state;
    int tracks;
    Clock::time_point start;
};

/** Every effect of the chain active, as on a fully loaded track. */
void loadEveryEffect (TrackFxChain& chain)
{
    chain.getTone().setTargets (6.0f, -3.0f, 4.0f, 0.4f, ParameterChange::immediate);
    chain.getLeveler().setAmount (0.8f, ParameterChange::immediate);
    chain.getPunch().setTarget (0.7f, ParameterChange::immediate);
    chain.getSaturation().setTargets (0.6f, 0.8f, ParameterChange::immediate);
    chain.getBitCrusher().setTargets (0.5f, 8.0f, 0.3f, 0.6f, ParameterChange::immediate);
    chain.setLevelGain (0.8f, ParameterChange::immediate);
}

template <typename Process>
void runBlocks (benchmark::State& state, Process&& process)
{
    SignalSource source;
    juce::AudioBuffer<float> block (2, blockSamples);
    const BudgetMeter meter (state);
    for (auto _ : state)
    {
        source.fill (block);
        process (block);
        benchmark::DoNotOptimize (block.getReadPointer (0));
        benchmark::ClobberMemory();
    }
}

//==============================================================================
void defaultChain (benchmark::State& state)
{
    TrackFxChain chain;
    chain.prepare (rateHz, 2);
    runBlocks (state, [&] (auto& block) { chain.process (block, 0, blockSamples); });
}

void toneWithFilter (benchmark::State& state)
{
    ToneEq tone;
    tone.setTargets (6.0f, -3.0f, 4.0f, 0.4f, ParameterChange::glide);
    tone.prepare (rateHz, 2);
    runBlocks (state, [&] (auto& block) { tone.process (block, 0, blockSamples); });
}

void leveler (benchmark::State& state)
{
    BusCompressor compressor (BusCompressor::levelerMaxMakeupDb);
    compressor.setAmount (0.8f, ParameterChange::glide);
    compressor.prepare (rateHz, 2);
    runBlocks (state, [&] (auto& block) { compressor.process (block, 0, blockSamples); });
}

void saturation (benchmark::State& state)
{
    Saturator saturator;
    saturator.setTargets (0.6f, 0.8f, ParameterChange::glide);
    saturator.prepare (rateHz);
    runBlocks (state, [&] (auto& block) { saturator.process (block, 0, blockSamples); });
}

void bitCrusher (benchmark::State& state)
{
    BitCrusher crusher;
    crusher.setTargets (0.5f, 8.0f, 0.3f, 0.6f, ParameterChange::glide);
    crusher.prepare (rateHz, 2);
    runBlocks (state, [&] (auto& block) { crusher.process (block, 0, blockSamples); });
}

void punch (benchmark::State& state)
{
    PunchShaper shaper;
    shaper.setTarget (0.7f, ParameterChange::glide);
    shaper.prepare (rateHz);
    runBlocks (state, [&] (auto& block) { shaper.process (block, 0, blockSamples); });
}

void fullChain (benchmark::State& state)
{
    TrackFxChain chain;
    loadEveryEffect (chain);
    chain.prepare (rateHz, 2);
    runBlocks (state, [&] (auto& block) { chain.process (block, 0, blockSamples); });
}

/** The automated worst case: every target moves every block, so every glide
    runs and the tone redesigns its sections each block. */
void fullChainAutomated (benchmark::State& state)
{
    TrackFxChain chain;
    loadEveryEffect (chain);
    chain.prepare (rateHz, 2);
    int blockIndex = 0;
    runBlocks (state, [&] (auto& block)
    {
        const float wobble = (float) ((blockIndex++ % 64) / 64.0);
        chain.getTone().setTargets (6.0f * wobble, -3.0f, 4.0f + wobble, 0.2f + 0.5f * wobble, ParameterChange::glide);
        chain.getLeveler().setAmount (0.5f + 0.4f * wobble, ParameterChange::glide);
        chain.getPunch().setTarget (wobble, ParameterChange::glide);
        chain.getSaturation().setTargets (0.3f + 0.5f * wobble, 0.8f, ParameterChange::glide);
        chain.getBitCrusher().setTargets (0.3f + 0.5f * wobble, 8.0f, wobble, 0.6f, ParameterChange::glide);
        chain.setLevelGain (0.5f + wobble, ParameterChange::glide);
        chain.process (block, 0, blockSamples);
    });
}

/** N fully loaded tracks, each with its own chain and buffer: the effects'
    share of one graph block. */
void fullyLoadedTracks (benchmark::State& state)
{
    const int tracks = (int) state.range (0);
    std::vector<std::unique_ptr<TrackFxChain>> chains;
    std::vector<juce::AudioBuffer<float>> blocks;
    SignalSource source;

    for (int t = 0; t < tracks; ++t)
    {
        chains.push_back (std::make_unique<TrackFxChain>());
        loadEveryEffect (*chains.back());
        chains.back()->prepare (rateHz, 2);
        blocks.emplace_back (2, blockSamples);
    }

    const BudgetMeter meter (state, tracks);
    for (auto _ : state)
    {
        for (auto& block : blocks)
            source.fill (block);

        for (int t = 0; t < tracks; ++t)
            chains[(size_t) t]->process (blocks[(size_t) t], 0, blockSamples);
        benchmark::ClobberMemory();
    }
}

void glue (benchmark::State& state)
{
    BusCompressor compressor (BusCompressor::glueMaxMakeupDb);
    compressor.setAmount (1.0f, ParameterChange::glide);
    compressor.prepare (rateHz, 2);
    runBlocks (state, [&] (auto& block) { compressor.process (block, 0, blockSamples); });
}

void safetyLimiter (benchmark::State& state)
{
    SafetyLimiter limiter (true);
    limiter.prepare (rateHz);
    runBlocks (state, [&] (auto& block)
    {
        block.applyGain (2.0f);  // peaks above the knee on most samples
        limiter.process (block, 0, blockSamples);
    });
}
} // namespace

BENCHMARK (defaultChain);
BENCHMARK (toneWithFilter);
BENCHMARK (leveler);
BENCHMARK (saturation);
BENCHMARK (bitCrusher);
BENCHMARK (punch);
BENCHMARK (fullChain);
BENCHMARK (fullChainAutomated);
BENCHMARK (fullyLoadedTracks)->Arg (8)->Arg (32)->Arg (64)->Arg (128);
BENCHMARK (glue);
BENCHMARK (safetyLimiter);

} // namespace quorvalen::bench

BENCHMARK_MAIN();
