// The scratch source's audio-thread cost and its gesture latency.
//
// - block/<frames>/<speed×100>: one block of a two-channel record played at a
//   speed (100 is the motor's normal speed, negative is backwards, a hand
//   velocity otherwise, realism medium under the hand). items_per_second is
//   output frames; budgetShare is the time a block took over the time it
//   lasts at 48 kHz (1 would use the whole callback).
// - gestureLatency: a device thread paces 256-frame blocks in real time at
//   48 kHz while the benchmark's thread lays a hand on a record at rest, at a
//   random moment in the block; the latency runs from the push of the gesture
//   to the end of the first block that sounds it. p50Us and p99Us over the
//   gestures.

#include "engine/scratch/ScratchAudioSource.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvalen::bench
{
namespace
{
constexpr double rateHz = 48000.0;

std::shared_ptr<juce::AudioBuffer<float>> noiseRecord (int seconds)
{
    auto buffer = std::make_shared<juce::AudioBuffer<float>> (2, (int) rateHz * seconds);
    juce::Random random (7);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < buffer->getNumSamples(); ++i)
            buffer->setSample (c, i, random.nextFloat() - 0.5f);
    return buffer;
}

void BM_ScratchBlock (benchmark::State& state)
{
    const auto frames = (int) state.range (0);
    const auto speed = (double) state.range (1) / 100.0;
    ScratchAudioSource source;
    source.prepareToPlay (frames, rateHz);
    source.setBuffer (noiseRecord (60), rateHz);
    source.seekUs (30'000'000);
    if (speed == 1.0)
        source.setPlaying (true);
    else
    {
        source.setTouched (true);
        source.setPlatterVelocity (speed, 1.0e6);
    }
    juce::AudioBuffer<float> block (2, frames);
    for (auto _ : state)
    {
        source.renderBlock (block.getArrayOfWritePointers(), 2, frames, 0);
        benchmark::DoNotOptimize (block.getWritePointer (0));
        if (std::abs (source.getState().positionUs - 30'000'000) > 25'000'000)
        {
            state.PauseTiming();
            source.seekUs (30'000'000);  // stay well inside the record
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed (state.iterations() * frames);
    state.counters["budgetShare"] = benchmark::Counter ((double) state.iterations() * frames / rateHz,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_ScratchBlock)
    ->Name ("ScratchSource/block")
    ->ArgsProduct ({ { 64, 128, 256, 512 }, { 100, 50, 200, 800, -800 } })
    ->UseRealTime();

void BM_GestureLatency (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    constexpr int blockFrames = 256;
    constexpr int gestures = 400;
    const auto blockPeriod = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (blockFrames / rateHz));
    std::vector<double> latenciesUs;

    for (auto _ : state)
    {
        ScratchAudioSource source;
        source.prepareToPlay (blockFrames, rateHz);
        source.setBuffer (noiseRecord (30), rateHz);
        source.seekUs (10'000'000);

        std::atomic<Clock::rep> pushedAt { 0 };  // 0: no gesture waiting
        std::atomic<bool> silentSinceReset { false };
        std::atomic<bool> stop { false };
        std::vector<double> measured;
        measured.reserve (gestures);
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> block (2, blockFrames);
            auto next = Clock::now();
            while (! stop.load())
            {
                const auto waiting = pushedAt.load();
                source.renderBlock (block.getArrayOfWritePointers(), 2, blockFrames, 0);
                const bool sounds = block.getMagnitude (0, blockFrames) > 0.0f;
                if (waiting != 0 && sounds)
                {
                    const auto now = Clock::now().time_since_epoch().count();
                    measured.push_back ((double) std::chrono::duration_cast<std::chrono::nanoseconds> (
                                            Clock::duration (now - waiting)).count() / 1000.0);
                    pushedAt.store (0);
                }
                if (waiting == 0 && ! sounds)
                    silentSinceReset.store (true);
                next += blockPeriod;
                std::this_thread::sleep_until (next);
            }
        });

        juce::Random random (3);
        for (int g = 0; g < gestures; ++g)
        {
            while (! silentSinceReset.load())
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            std::this_thread::sleep_for (std::chrono::microseconds (random.nextInt (5333)));
            pushedAt.store (Clock::now().time_since_epoch().count());
            source.setTouched (true);
            source.setPlatterVelocity (2.0, 10.0);
            while (pushedAt.load() != 0)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            silentSinceReset.store (false);
            source.setTouched (false);
            source.seekUs (10'000'000);  // back at rest, silent from the next block
        }
        stop = true;
        audio.join();
        latenciesUs = measured;
    }

    std::sort (latenciesUs.begin(), latenciesUs.end());
    const auto at = [&] (double q) { return latenciesUs.empty() ? 0.0 : latenciesUs[(size_t) (q * (double) (latenciesUs.size() - 1))]; };
    state.counters["p50Us"] = at (0.5);
    state.counters["p99Us"] = at (0.99);
    state.counters["blockUs"] = blockFrames / rateHz * 1.0e6;
}
BENCHMARK (BM_GestureLatency)->Name ("ScratchSource/gestureLatency")->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
