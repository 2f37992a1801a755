// Input-thread cost of the capture tap per block at 48 kHz, as a share of the
// block's duration (256 samples: 5.33 ms; 64 samples: 1.33 ms) on one core.
// Stereo input at a gain of 0.5 (so the block goes through the scratch), the
// peak holds, and a real recording writer's FIFO, drained into a 24-bit WAV
// by the writer's own thread; monitor=1 also feeds an active input monitor,
// whose output side runs between the timed blocks. Each block is timed on
// its own: p50% and p99% are the median and 99th percentile of the share in
// percent of the block, max% the slowest. A block the FIFO refuses (the benchmark
// outruns the disk) is not counted: the benchmark waits for the writer to
// drain and goes on; refused% says how many there were.

#include "recording/InputCaptureTap.h"
#include "recording/InputMonitorSource.h"
#include "recording/RecordingWriter.h"
#include "support/TemporaryFolder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace quorvalen::bench
{
namespace
{
constexpr double rateHz = 48000.0;
constexpr int blocksPerRun = 20000;

void inputCaptureTapBlock (benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const int blockSamples = (int) state.range (0);
    const bool monitored = state.range (1) != 0;
    const double blockSeconds = blockSamples / rateHz;

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const auto folder = test::makeTemporaryFolder ("quorvalen-tap-bench-");
    RecordingWriter writer;
    juce::String error;
    if (! writer.open (folder.getChildFile ("take.wav"), rateHz, 2, (juce::int64) blocksPerRun * blockSamples * 2, error))
    {
        state.SkipWithError (error.toRawUTF8());
        return;
    }

    InputMonitorSource monitor;
    monitor.prepareToPlay (blockSamples, rateHz);
    monitor.setActive (true);

    InputCaptureTap tap;
    tap.audioDeviceAboutToStart (nullptr);
    tap.setChannelSelection (0, 2);
    tap.setGain (0.5f);
    tap.setMonitor (monitored ? &monitor : nullptr);
    tap.setWriterFifo (writer.getFifo());

    // Noise, so the peaks move and nothing is a constant.
    juce::AudioBuffer<float> input (2, blockSamples), output (2, blockSamples), heard (2, blockSamples);
    juce::Random random (7);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < blockSamples; ++i)
            input.setSample (channel, i, random.nextFloat() * 2.0f - 1.0f);

    std::vector<double> shares;
    shares.reserve ((size_t) blocksPerRun);
    int64_t refused = 0;
    for (auto _ : state)
    {
        const auto droppedBefore = tap.getDroppedSamples();
        const auto start = Clock::now();
        tap.audioDeviceIOCallbackWithContext (input.getArrayOfReadPointers(), 2, output.getArrayOfWritePointers(), 2,
                                              blockSamples, {});
        const double elapsed = std::chrono::duration<double> (Clock::now() - start).count();
        state.SetIterationTime (elapsed);

        if (tap.getDroppedSamples() != droppedBefore)
        {
            ++refused;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
        else
        {
            shares.push_back (100.0 * elapsed / blockSeconds);
        }
        if (monitored)
            monitor.getNextAudioBlock (juce::AudioSourceChannelInfo (&heard, 0, blockSamples));
    }

    tap.setWriterFifo (nullptr);
    tap.setMonitor (nullptr);
    writer.abandon();
    folder.deleteRecursively();

    if (shares.empty())
        return;
    std::sort (shares.begin(), shares.end());
    const auto shareAt = [&] (double quantile)
    { return shares[std::min (shares.size() - 1, (size_t) (quantile * (double) (shares.size() - 1) + 0.5))]; };
    state.counters["p50%"] = shareAt (0.50);
    state.counters["p99%"] = shareAt (0.99);
    state.counters["max%"] = shares.back();
    state.counters["refused%"] = 100.0 * (double) refused / (double) state.iterations();
}

BENCHMARK (inputCaptureTapBlock)
    ->ArgNames ({ "block", "monitor" })
    ->ArgsProduct ({ { 256, 64 }, { 0, 1 } })
    ->UseManualTime()
    ->Iterations (blocksPerRun)
    ->Unit (benchmark::kMicrosecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
