// Audio-thread cost of the send effects, and beside them the per-track beat
// repeat and automation evaluation the graph runs for every track, each per
// 256-sample block at 48 kHz stereo. "budget%" is the share of the block's
// real-time budget (5.33 ms) one call takes on one core, in percent.

#include "engine/BeatRepeat.h"
#include "engine/SendEffects.h"
#include "engine/TrackAutomation.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace quorvalen::bench
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;

/** Times the measured loop in wall-clock time; the counter is a plain
    percentage (the library's inverted rates print as seconds). */
class BudgetMeter
{
public:
    void report (benchmark::State& state) const
    {
        const auto elapsedSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        const auto audioSeconds = (double) state.iterations() * blockSamples / rateHz;
        state.counters["budget%"] = audioSeconds > 0.0 ? 100.0 * elapsedSeconds / audioSeconds : 0.0;
    }

private:
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

juce::AudioBuffer<float> noiseBlock (float gain)
{
    juce::AudioBuffer<float> block (2, blockSamples);
    juce::Random random (1);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSamples; ++i)
            block.setSample (channel, i, (random.nextFloat() * 2.0f - 1.0f) * gain);
    return block;
}

/** Both effects running with a signal on both sends: the most a block costs. */
void sendEffectsBothActive (benchmark::State& state)
{
    SendEffectsProcessor processor;
    processor.prepare (rateHz, blockSamples);
    processor.setReverbParameters (0.7f, 0.6f, 0.5f, 0.5f, ParameterChange::immediate);
    processor.setDelayParameters (delayTimeMsForNoteValue ("1/8", 120.0), 0.6f, 0.5f, 0.5f, ParameterChange::immediate, true);

    const auto send = noiseBlock (0.3f);
    juce::AudioBuffer<float> output (2, blockSamples);

    const BudgetMeter meter;
    for (auto _ : state)
    {
        output.clear();
        processor.process (send, send, output, 0, blockSamples);
        benchmark::DoNotOptimize (output.getReadPointer (0));
    }
    meter.report (state);
}

/** Silent sends after the tails died: only the input check runs. */
void sendEffectsIdle (benchmark::State& state)
{
    SendEffectsProcessor processor;
    processor.prepare (rateHz, blockSamples);
    processor.setReverbParameters (0.7f, 0.6f, 0.5f, 0.5f, ParameterChange::immediate);
    processor.setDelayParameters (250.0, 0.6f, 0.5f, 0.5f, ParameterChange::immediate, true);

    juce::AudioBuffer<float> send (2, blockSamples), output (2, blockSamples);
    send.clear();
    // Silence that the buffer does not know is silence: the scan is paid in full.
    send.setSample (0, 0, 0.0f);

    const BudgetMeter meter;
    for (auto _ : state)
    {
        output.clear();
        processor.process (send, send, output, 0, blockSamples);
        benchmark::DoNotOptimize (output.getReadPointer (0));
    }
    meter.report (state);
}

/** One track's beat repeat while it replays its loop. */
void beatRepeatReplaying (benchmark::State& state)
{
    BeatRepeatProcessor processor;
    processor.prepare (rateHz);
    const auto schedule = buildBeatRepeatSchedule ({ { "r", 0.0, 1.0e6, "1/16" } }, rateHz, 120.0);
    auto block = noiseBlock (0.5f);

    int64_t position = 0;
    const BudgetMeter meter;
    for (auto _ : state)
    {
        processor.process (block, 0, blockSamples, position, schedule.get());
        position += blockSamples;
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }
    meter.report (state);
}

/** One track with all sixteen lanes automated, 64 points each. */
void automationSixteenLanes (benchmark::State& state)
{
    std::array<AutomationLane, trackParameterCount> lanes;
    for (auto& lane : lanes)
        for (int point = 0; point < 64; ++point)
            lane.addPoint (point * 500.0, (float) (point % 2));
    const TrackAutomation automation (std::move (lanes));

    AutomationEvaluator evaluator;
    AutomatedValues values;
    int64_t position = 0;
    const BudgetMeter meter;
    for (auto _ : state)
    {
        evaluator.evaluate (&automation, position, blockSamples, rateHz, values);
        position = (position + blockSamples) % (int64_t) (rateHz * 32.0);
        benchmark::DoNotOptimize (values.targets.data());
    }
    meter.report (state);
}
} // namespace

BENCHMARK (sendEffectsBothActive);
BENCHMARK (sendEffectsIdle);
BENCHMARK (beatRepeatReplaying);
BENCHMARK (automationSixteenLanes);

} // namespace quorvalen::bench

BENCHMARK_MAIN();
