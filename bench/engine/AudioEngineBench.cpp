// What the engine's output costs: the device callback per block as a share of
// the block's real-time budget (p50, p99, max), and how long opening and
// switching a JACK output take on a dummy server of the benchmark's own.
//
// The callback is driven directly, as the device would, with every path of
// the chain busy (clicks, count-in, calibration, keep-awake noise); no device
// runs meanwhile, so the numbers are the chain's own, not the scheduler's.

#include "engine/AudioEngine.h"
#include "support/BenchJackServer.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>
#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace quorvalen::bench
{
namespace
{
using Clock = std::chrono::steady_clock;
// The rate handed to prepareToPlay and the one the budgets are worked out from. Both must use the
// same value, or the shares of budget would describe a different device.
constexpr double benchRateHz = 48000.0;
constexpr int callbacksPerRun = 20000;

// Takes the vector by value, so sorting leaves the caller's samples in the order they were
// measured. An empty set gives 0 rather than an out-of-range read.
double percentile (std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    // The index is truncated, then capped at the last element so that fraction 1.0 yields the
    // maximum. With 20000 samples, 0.99 picks index 19800 and 1.0 gives 20000, capped to 19999.
    // With 8 samples, 0.5 picks index 4, the upper of the two middle values.
    const auto index = (size_t) std::min<double> ((double) values.size() - 1.0, fraction * (double) values.size());
    return values[index];
}

void BM_CallbackShareOfBudget (benchmark::State& state)
{
    const int blockSamples = (int) state.range (0);
    // The time one block lasts at the device: 64 samples give 1.33 ms, 512 give 10.67 ms.
    const double budgetSeconds = blockSamples / benchRateHz;

    // Declared before the engine so that it is destroyed after it, keeping JUCE's message manager
    // alive for the engine's whole life.
    juce::ScopedJuceInitialiser_GUI juce;
    AudioEngine engine;
    engine.initialiseGraph();
    // No device is opened here, so the source is prepared by hand, with the same block size the
    // callback is later given.
    engine.getOutputSource().prepareToPlay (blockSamples, benchRateHz);
    engine.setKeepAwake (true);
    engine.setBpm (128.0);
    engine.setMetronomeEnabled (true);
    engine.setMasterVolume (0.8f);

    juce::AudioBuffer<float> device (2, blockSamples);
    float* outputs[] = { device.getWritePointer (0), device.getWritePointer (1) };
    auto& callback = engine.getDeviceCallback();

    std::vector<double> seconds;
    seconds.reserve (callbacksPerRun);

    for (auto _ : state)
    {
        // Each pass starts afresh, so the counters after the loop describe the last pass only.
        seconds.clear();
        engine.startCountIn (100000);
        for (int i = 0; i < callbacksPerRun; ++i)
        {
            // Started again every 2000 blocks, ten times a run, and before the clock is read, so
            // the cost of starting stays out of the samples.
            if (i % 2000 == 0)
                engine.startCalibrationClicks (16, 20.0, 0.5f);

            const auto start = Clock::now();
            callback.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 2, blockSamples, {});
            seconds.push_back (std::chrono::duration<double> (Clock::now() - start).count());
        }
        benchmark::DoNotOptimize (device.getReadPointer (0)[0]);
    }

    state.counters["p50_of_budget"] = percentile (seconds, 0.50) / budgetSeconds;
    state.counters["p99_of_budget"] = percentile (seconds, 0.99) / budgetSeconds;
    state.counters["max_of_budget"] = percentile (seconds, 1.0) / budgetSeconds;
    state.counters["p50_us"] = percentile (seconds, 0.50) * 1.0e6;
    state.counters["budget_us"] = budgetSeconds * 1.0e6;
    engine.getOutputSource().releaseResources();
    engine.shutdown();
}
// One iteration is enough because it already holds 20000 timed callbacks. The benchmark's own time
// column covers that whole run, while the per-block figures are in the counters.
BENCHMARK (BM_CallbackShareOfBudget)->Arg (64)->Arg (128)->Arg (256)->Arg (512)->Iterations (1)->Unit (benchmark::kMillisecond);

//==============================================================================
/** One more output device on the server: a client with two input ports. */
struct FakeOutput
{
    explicit FakeOutput (const char* name)
    {
        jack_status_t status {};
        // JackNoStartServer makes the open fail when no server is running, instead of launching
        // one. The client then stays null and the destructor has nothing to close.
        client = jack_client_open (name, JackNoStartServer, &status);
        if (client == nullptr)
            return;
        jack_port_register (client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_port_register (client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        // Ports can only be connected once their client is active.
        jack_activate (client);
    }

    ~FakeOutput()
    {
        if (client != nullptr)
            jack_client_close (client);
    }

    jack_client_t* client = nullptr;
};

double millisecondsSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

void BM_DeviceOpen (benchmark::State& state)
{
    if (! jackServer().isRunning())
    {
        state.SkipWithError ("no JACK dummy server");
        return;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    std::vector<double> openMs;
    for (auto _ : state)
    {
        // A new engine for every pass, so each sample is a first open. Building the graph and
        // shutting down fall outside the stopwatch but inside the benchmark's own time column, so
        // median_ms is the figure for the open alone.
        AudioEngine engine;
        engine.initialiseGraph();
        const auto start = Clock::now();
        const auto error = engine.openOutputDevice ("JACK", "system");
        openMs.push_back (millisecondsSince (start));
        if (error.isNotEmpty())
            state.SkipWithError (error.toRawUTF8());
        engine.shutdown();
    }

    state.counters["median_ms"] = percentile (openMs, 0.5);
    state.counters["max_ms"] = percentile (openMs, 1.0);
}
BENCHMARK (BM_DeviceOpen)->Iterations (8)->Unit (benchmark::kMillisecond);

void BM_DeviceSwitch (benchmark::State& state)
{
    if (! jackServer().isRunning())
    {
        state.SkipWithError ("no JACK dummy server");
        return;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    // Registered before the engine opens and rescans, so its ports are already on the server by
    // then. The name must match the one passed to selectOutputDevice below.
    FakeOutput other ("qv-bench-other");
    AudioEngine engine;
    engine.initialiseGraph();
    engine.openOutputDevice ("JACK", "system");
    engine.rescanDevices();

    std::vector<double> switchMs;
    // The engine was opened on "system", so the first switch goes to the other client. Flipping
    // after each call makes every pass ask for the output not requested last, ten times each way
    // over 20 iterations.
    bool toOther = true;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const auto error = engine.selectOutputDevice ("JACK", toOther ? "qv-bench-other" : "system");
        switchMs.push_back (millisecondsSince (start));
        if (error.isNotEmpty())
            state.SkipWithError (error.toRawUTF8());
        toOther = ! toOther;
    }

    state.counters["median_ms"] = percentile (switchMs, 0.5);
    state.counters["max_ms"] = percentile (switchMs, 1.0);
    engine.shutdown();
}
BENCHMARK (BM_DeviceSwitch)->Iterations (20)->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
