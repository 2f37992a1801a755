// The timeline loop live: a device thread pulls the output at a real device's
// pace (256-sample blocks at 48 kHz) while this thread, standing in for the
// message thread, ticks the loop timer every 2 ms, over a loop of 190 ms that
// wraps six times in 1.5 s. One clip plays from a file through the engine's
// read-ahead.
//
// starvedBlocks: blocks the read-ahead had not filled in time (heard as
// silence), per run of 1.5 s; 0 on an idle machine, and what a busy one
// costs. lateBlocks: device periods the render overran, per run.

#include "engine/transport/Transport.h"
#include "support/BenchClips.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorvalen::bench
{
namespace
{
constexpr int blocksPerRun = 72000 / BenchClipWorld::blockSamples;  // 1.5 s: six wraps

void BM_TimelineLoopLive (benchmark::State& state)
{
    BenchClipWorld world;
    const auto file = world.source (10.0, BenchClipWorld::deviceRateHz);
    Transport transport { world.engine.getGraph(), world.engine.getMasterClock(), world.engine.getPlaybackActivity(),
                          world.clips };
    if (file == juce::File() || ! world.clips.addClip ("t0", "c0", file, 0.0, 0.0, 0.0, 0.5f))
    {
        state.SkipWithError ("the clip could not be added");
        return;
    }
    transport.setTimelineLoop ({ 200.0, 390.0, true });

    uint64_t starved = 0;
    int late = 0;
    for (auto _ : state)
    {
        transport.applyPositionMs (0.0, true);
        if (! transport.play() && ! transport.isPlaying())
        {
            state.SkipWithError ("the transport did not start");
            return;
        }
        world.clips.primeClipSources (10000);
        const auto starvedBefore = world.clips.getClipStarvationCount ("c0");

        std::atomic<bool> done { false };
        int lateThisRun = 0;
        const auto start = std::chrono::steady_clock::now();
        std::thread device ([&] {
            const auto period = std::chrono::duration<double> (BenchClipWorld::blockSamples / BenchClipWorld::deviceRateHz);
            auto next = std::chrono::steady_clock::now();
            for (int block = 0; block < blocksPerRun; ++block)
            {
                world.renderBlock();
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
                if (std::chrono::steady_clock::now() > next)
                    ++lateThisRun;
                std::this_thread::sleep_until (next);
            }
            done = true;
        });
        while (! done.load())
        {
            transport.timelineLoopTick();
            std::this_thread::sleep_for (std::chrono::milliseconds (Transport::loopPollIntervalMs));
        }
        device.join();
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());

        starved += world.clips.getClipStarvationCount ("c0") - starvedBefore;
        late += lateThisRun;
        transport.resetTransportAndSeek (0.0);
    }
    transport.shutdown();
    const auto runs = (double) state.iterations();
    state.counters["starvedBlocks"] = runs > 0 ? (double) starved / runs : 0.0;
    state.counters["lateBlocks"] = runs > 0 ? late / runs : 0.0;
}

BENCHMARK (BM_TimelineLoopLive)->Iterations (5)->UseManualTime()->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
