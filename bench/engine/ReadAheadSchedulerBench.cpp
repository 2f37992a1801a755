// What many registered read-ahead sources cost when few of them play: a large
// arrangement's clips far from the playhead are parked and hold no ring, yet
// stay registered with the one read-ahead thread.
//
// playingAmongParked/N: 64 sources play (the benchmark thread pulls a block
// of each as soon as every one holds it, so the read-ahead thread is the
// bottleneck) while N - 64 others are parked. cpuMsPerAudioSecond: the
// thread's CPU time per second of audio of all 64; with nothing to scan it
// is the cost of rendering alone.
// idleAmongParked/N: the same sources while nobody reads: the 64 rings are
// full and the thread looks for work every millisecond. cpuMsPerSecond: its
// CPU time per wall second.
// addAndRemove/N: registering N sources and taking them off again, on the
// calling (message) thread, as a large project's engine build and its close do.
// addMsPerSource, removeMsPerSource: wall time per source.
//
// The upstream is a constant in memory, so the thread's time is scheduling
// and ring copies, not decoding.

#include "core/ThreadJoins.h"
#include "engine/ReadAheadScheduler.h"
#include "engine/ReadAheadSource.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <pthread.h>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace quorvalen::bench
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blockSamples = 256;
constexpr int playingSources = 64;
constexpr int blocksPerIteration = 188;  // about one second at 48 kHz
// Where the parked sources wait: far from where the playing ones read.
constexpr int64_t parkedAtSamples = 100 * 48000;

/** A file that never ends and costs nothing to read. */
class ConstantSource final : public juce::PositionableAudioSource
{
public:
    void prepareToPlay (int, double) override {}
    void releaseResources() override {}
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        for (int c = 0; c < info.buffer->getNumChannels(); ++c)
            juce::FloatVectorOperations::fill (info.buffer->getWritePointer (c, info.startSample), 0.25f,
                                               info.numSamples);
        position += info.numSamples;
    }
    void setNextReadPosition (juce::int64 newPosition) override { position = newPosition; }
    juce::int64 getNextReadPosition() const override { return position; }
    juce::int64 getTotalLength() const override { return std::numeric_limits<int>::max(); }
    bool isLooping() const override { return false; }

private:
    juce::int64 position = 0;
};

struct Chain
{
    explicit Chain (const std::atomic<int64_t>& clockPosition)
        : source (upstream, 2, rateHz, rateHz, { &clockPosition, nullptr })
    {
    }

    ConstantSource upstream;
    ReadAheadSource source;
};

/** N chains registered with a scheduler on a thread of the benchmark's own;
    the first 64 buffer from 0, the others are parked. */
struct World
{
    explicit World (int count)
    {
        chains.reserve ((size_t) count);
        for (int i = 0; i < count; ++i)
        {
            chains.push_back (std::make_unique<Chain> (clockPosition));
            scheduler.addSource (chains.back()->source);
            if (i >= playingSources)
                chains.back()->source.park (parkedAtSamples);
        }
        thread.startThread();
    }

    ~World()
    {
        for (auto& chain : chains)
            scheduler.removeSource (chain->source);
        stopAndJoin (thread, "bench");
    }

    /** True once every playing source holds a block ahead of its reader. */
    bool playingHoldABlock()
    {
        for (int i = 0; i < playingSources; ++i)
            if (! chains[(size_t) i]->source.waitUntilPrimed (blockSamples, ReadAheadSource::maxPrimeWaitMs))
                return false;
        return true;
    }

    void renderBlock()
    {
        for (int i = 0; i < playingSources; ++i)
            chains[(size_t) i]->source.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
    }

    double threadCpuSeconds() const
    {
        clockid_t clock {};
        timespec now {};
        if (pthread_getcpuclockid ((pthread_t) thread.getThreadId(), &clock) != 0 || clock_gettime (clock, &now) != 0)
            return 0.0;
        return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::atomic<int64_t> clockPosition { 0 };
    juce::TimeSliceThread thread { "bench-readahead" };
    ReadAheadScheduler scheduler { thread };  // destroyed before its thread
    std::vector<std::unique_ptr<Chain>> chains;  // removed from the scheduler before it goes
    juce::AudioBuffer<float> block { 2, blockSamples };
};

void playingAmongParked (benchmark::State& state)
{
    World world ((int) state.range (0));
    if (! world.playingHoldABlock())
    {
        state.SkipWithError ("the playing sources were not primed");
        return;
    }

    bool stalled = false;
    const auto cpuStart = world.threadCpuSeconds();
    for (auto _ : state)
        for (int b = 0; b < blocksPerIteration; ++b)
        {
            stalled = ! world.playingHoldABlock() || stalled;
            world.renderBlock();
        }
    const auto cpuSeconds = world.threadCpuSeconds() - cpuStart;
    const auto audioSeconds = (double) state.iterations() * blocksPerIteration * blockSamples / rateHz;
    state.counters["cpuMsPerAudioSecond"] = 1000.0 * cpuSeconds / audioSeconds;
    state.SetLabel (std::to_string (playingSources) + " playing among " + std::to_string (state.range (0)));
    if (stalled)
        state.SkipWithError ("a playing source stayed unprimed");
}

void idleAmongParked (benchmark::State& state)
{
    World world ((int) state.range (0));
    if (! world.playingHoldABlock())
    {
        state.SkipWithError ("the playing sources were not primed");
        return;
    }
    // Until the 64 rings are full.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    const auto cpuStart = world.threadCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (auto _ : state)
        std::this_thread::sleep_for (std::chrono::milliseconds (500));
    const auto wallSeconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - wallStart).count();
    state.counters["cpuMsPerSecond"] = 1000.0 * (world.threadCpuSeconds() - cpuStart) / wallSeconds;
    state.SetLabel (std::to_string (playingSources) + " full among " + std::to_string (state.range (0)));
}

void addAndRemove (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto count = (int) state.range (0);
    std::atomic<int64_t> clockPosition { 0 };
    std::vector<std::unique_ptr<Chain>> chains;
    for (int i = 0; i < count; ++i)
        chains.push_back (std::make_unique<Chain> (clockPosition));

    juce::TimeSliceThread thread { "bench-readahead" };
    ReadAheadScheduler scheduler { thread };
    double addSeconds = 0.0, removeSeconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        for (auto& chain : chains)
            scheduler.addSource (chain->source);
        const auto added = std::chrono::steady_clock::now();
        for (auto& chain : chains)
            scheduler.removeSource (chain->source);
        const auto removed = std::chrono::steady_clock::now();
        scheduler.collect();
        addSeconds += std::chrono::duration<double> (added - start).count();
        removeSeconds += std::chrono::duration<double> (removed - added).count();
    }
    const auto perSource = 1000.0 / ((double) state.iterations() * count);
    state.counters["addMsPerSource"] = addSeconds * perSource;
    state.counters["removeMsPerSource"] = removeSeconds * perSource;
    state.counters["addAllMs"] = 1000.0 * addSeconds / (double) state.iterations();
}

BENCHMARK (playingAmongParked)->Arg (64)->Arg (12800)->Iterations (5)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (idleAmongParked)->Arg (64)->Arg (12800)->Iterations (4)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (addAndRemove)->Arg (800)->Arg (12800)->Iterations (3)->Unit (benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
