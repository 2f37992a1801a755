// Message-thread time of the clip parameter setters while 32 clips play: a
// device thread of the benchmark's own pulls the engine's output in real time
// (one 256-sample block every 5.33 ms at 48 kHz) and the clips' read-ahead
// thread keeps them filled, as in use. Clip 0 is warped (rhythmic, tempo
// 0.5), the other 31 are plain. Each call is timed on its own; the counters
// are percentiles of those times in microseconds. Every setter also discards
// what the clip's read-ahead buffered (a retarget), which costs the message
// thread nothing more than a few atomic stores; the read-ahead thread pays
// for it by rendering the clip again from the clock position, and the clip is
// silent for the blocks that find nothing rendered yet: starvedPerChange
// counts them (all 32 clips, per call), warpedStarvedPerChange those of clip 0.
// A tempo, pitch or mode change of the warped clip keeps what it buffered
// for a while, so it plays on while its stretcher starts again.
//
// - envelope: setClipEnvelope with four points on a plain clip;
// - warpRatio: setClipWarp with a new ratio, same mode (no new stretcher);
// - warpMode: setClipWarp with the other mode (rhythmic / tonal): the new
//   stretcher is built and prepared on the pool; the setter's own time is
//   timed, then (untimed) the message loop runs until the stretcher is in:
//   swap_* are percentiles of the one message-loop turn that swapped it in
//   (message thread), build_ms_p50 the median from the call to the swap.
// - position: setClipPosition of a plain clip by 10 ms back and forth.

#include "support/BenchClips.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

namespace quorvalen::bench
{
namespace
{
constexpr int playingClips = 32;

/** Pulls the world's output at the device's pace until destroyed. */
class DeviceThread
{
public:
    explicit DeviceThread (BenchClipWorld& worldToPull)
        : world (worldToPull),
          thread ([this]
                  {
                      const auto period = std::chrono::duration<double> (BenchClipWorld::blockSamples
                                                                         / BenchClipWorld::deviceRateHz);
                      auto next = std::chrono::steady_clock::now();
                      while (! stopping.load())
                      {
                          world.renderBlock();
                          next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
                          std::this_thread::sleep_until (next);
                      }
                  })
    {
    }

    ~DeviceThread()
    {
        stopping = true;
        thread.join();
    }

private:
    BenchClipWorld& world;
    std::atomic<bool> stopping { false };
    std::thread thread;
};

juce::Array<juce::var> envelopePoints (double scale)
{
    juce::Array<juce::var> points;
    for (const auto& [timeMs, gain] : { std::pair { 0.0, 1.0 }, { 2000.0, 0.5 }, { 4000.0, 0.8 }, { 8000.0, 0.2 } })
    {
        auto* point = new juce::DynamicObject();
        point->setProperty ("timeMs", timeMs);
        point->setProperty ("gain", gain * scale);
        points.add (juce::var (point));
    }
    return points;
}

void reportPercentiles (benchmark::State& state, std::vector<double> microseconds)
{
    if (microseconds.empty())
        return;
    std::sort (microseconds.begin(), microseconds.end());
    const auto at = [&microseconds] (double fraction)
    { return microseconds[(size_t) std::ceil (fraction * (double) microseconds.size()) - 1]; };
    state.counters["p50_us"] = at (0.50);
    state.counters["p90_us"] = at (0.90);
    state.counters["p99_us"] = at (0.99);
    state.counters["max_us"] = microseconds.back();
}

enum class AfterChange
{
    reclaim,
    awaitWarpBuild  // also runs the message loop until the pool's stretcher is swapped in
};

/** Runs the message loop one turn at a time until no warp build is pending;
    the time of the turn that swapped the stretcher in (microseconds), and of
    the whole wait (ms). False when nothing came within 10 s. */
bool awaitWarpBuild (BenchClipWorld& world, std::chrono::steady_clock::time_point since, std::vector<double>& swapUs,
                     std::vector<double>& buildMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (world.clips.hasWarpBuildsPending())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        const auto start = std::chrono::steady_clock::now();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (0);  // one message, or a 1 ms sleep
        const auto end = std::chrono::steady_clock::now();
        if (! world.clips.hasWarpBuildsPending())
        {
            swapUs.push_back (std::chrono::duration<double, std::micro> (end - start).count());
            buildMs.push_back (std::chrono::duration<double, std::milli> (end - since).count());
        }
    }
    return true;
}

std::vector<double> sorted (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values;
}

/** Times `change (i)` for every iteration i while the clips play. */
void timeSetter (benchmark::State& state, const char* label, const std::function<bool (BenchClipWorld&, int)>& change,
                 AfterChange after = AfterChange::reclaim, const std::function<void (BenchClipWorld&)>& restore = {})
{
    BenchClipWorld world;
    const auto file = world.source (60.0, BenchClipWorld::deviceRateHz);
    if (file == juce::File() || ! world.addClips (file, playingClips, std::nullopt)
        || ! world.clips.setClipWarp (BenchClipWorld::clipId (0), true, juce::String ("rhythmic"), 0.5, std::nullopt,
                                      std::nullopt)
        || ! world.clips.awaitWarpBuilds (10000) || ! world.clips.primeClipSources (5000))
    {
        state.SkipWithError ("the clips could not be added and primed");
        return;
    }
    world.play();
    DeviceThread device (world);
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    const auto starvedSoFar = [&world]
    {
        uint64_t starved = 0;
        for (int c = 0; c < playingClips; ++c)
            starved += world.clips.getClipStarvationCount (BenchClipWorld::clipId (c));
        return starved;
    };
    const auto starvedBefore = starvedSoFar();
    const auto warpedStarvedBefore = world.clips.getClipStarvationCount (BenchClipWorld::clipId (0));

    std::vector<double> microseconds, swapUs, buildMs;
    microseconds.reserve ((size_t) state.max_iterations);
    bool refused = false, lost = false;
    int i = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        refused = ! change (world, i++) || refused;
        microseconds.push_back (std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count());

        // Between calls, as the message thread would: let a block or two go by
        // and free what the change retired (not timed).
        state.PauseTiming();
        if (after == AfterChange::awaitWarpBuild)
            lost = ! awaitWarpBuild (world, start, swapUs, buildMs) || lost;
        if (restore)
            restore (world);
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
        world.reclaim();
        state.ResumeTiming();
    }

    state.counters["starvedPerChange"] = (double) (starvedSoFar() - starvedBefore) / (double) std::max (i, 1);
    state.counters["warpedStarvedPerChange"] =
        (double) (world.clips.getClipStarvationCount (BenchClipWorld::clipId (0)) - warpedStarvedBefore)
        / (double) std::max (i, 1);
    reportPercentiles (state, std::move (microseconds));
    if (! swapUs.empty())
    {
        const auto swaps = sorted (std::move (swapUs)), builds = sorted (std::move (buildMs));
        state.counters["swap_p50_us"] = swaps[swaps.size() / 2];
        state.counters["swap_max_us"] = swaps.back();
        state.counters["build_ms_p50"] = builds[builds.size() / 2];
    }
    state.SetLabel (label);
    if (refused)
        state.SkipWithError ("the setter refused the change");
    if (lost)
        state.SkipWithError ("a warp build never came in");
}

void setClipEnvelope (benchmark::State& state)
{
    const auto first = envelopePoints (1.0), second = envelopePoints (0.5);
    timeSetter (state, "setClipEnvelope, 4 points", [&] (BenchClipWorld& world, int i)
                { return world.clips.setClipEnvelope (BenchClipWorld::clipId (1), i % 2 == 0 ? first : second); });
}

void setClipWarpRatio (benchmark::State& state)
{
    timeSetter (state, "setClipWarp, ratio only", [] (BenchClipWorld& world, int i)
                { return world.clips.setClipWarp (BenchClipWorld::clipId (0), {}, {}, i % 2 == 0 ? 0.9 : 1.1, {}, {}); });
}

void setClipWarpMode (benchmark::State& state)
{
    timeSetter (state, "setClipWarp, rhythmic <-> tonal", [] (BenchClipWorld& world, int i)
                { return world.clips.setClipWarp (BenchClipWorld::clipId (0), {},
                                                  juce::String (i % 2 == 0 ? "tonal" : "rhythmic"), {}, {}, {}); },
                AfterChange::awaitWarpBuild);
}

/** A plain clip switched to warp (and back off, untimed, between calls). */
void setClipWarpOn (benchmark::State& state)
{
    timeSetter (state, "setClipWarp, switched on", [] (BenchClipWorld& world, int)
                { return world.clips.setClipWarp (BenchClipWorld::clipId (1), true, juce::String ("rhythmic"), 0.9, {}, {}); },
                AfterChange::awaitWarpBuild,
                [] (BenchClipWorld& world) { world.clips.setClipWarp (BenchClipWorld::clipId (1), false, {}, {}, {}, {}); });
}

void setClipPosition (benchmark::State& state)
{
    timeSetter (state, "setClipPosition", [] (BenchClipWorld& world, int i)
                { return world.clips.setClipPosition (BenchClipWorld::clipId (1), i % 2 == 0 ? 10.0 : 0.0); });
}

BENCHMARK (setClipEnvelope)->Iterations (1000)->Unit (benchmark::kMicrosecond)->UseRealTime();
BENCHMARK (setClipWarpRatio)->Iterations (1000)->Unit (benchmark::kMicrosecond)->UseRealTime();
BENCHMARK (setClipWarpMode)->Iterations (40)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (setClipWarpOn)->Iterations (40)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (setClipPosition)->Iterations (1000)->Unit (benchmark::kMicrosecond)->UseRealTime();

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
