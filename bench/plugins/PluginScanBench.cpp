// How long a scan takes per plugin file when every file is examined in the
// worker process (the release backend in worker mode).
//
// The files: the four working test plugins (gain, latency, no editor,
// instrument), small JUCE VST3 modules of about 7 MB each. Each iteration
// scans them into a fresh known list: one worker launch, four requests, the
// worker's polite exit and reaping at the end of the pass, as a first scan
// of a plugin folder does.
//
// Reported: milliseconds per file (each pass's wall time over its four files).

#include "plugins/PluginScanCoordinator.h"
#include "plugins/PluginScanJob.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvalen::bench
{
namespace
{
const juce::StringArray workingPlugins { "QuorvalenTestGain", "QuorvalenTestLatency", "QuorvalenTestNoEditor",
                                         "QuorvalenTestInstrument" };

/** A folder linking to the working test plugins only. */
juce::File workingPluginFolder()
{
    static const auto folder = []
    {
        auto made = juce::File::createTempFile ("plugin-scan-bench");
        made.createDirectory();
        for (const auto& name : workingPlugins)
            juce::File (QUORVALEN_TEST_PLUGIN_DIR).getChildFile (name + ".vst3").createSymbolicLink (made.getChildFile (name + ".vst3"), false);
        return made;
    }();
    return folder;
}

void BM_ScanInWorker (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juceGui;
    juce::VST3PluginFormat format;
    const auto pedal = juce::File::createTempFile ("scan-crashes");

    for (auto _ : state)
    {
        juce::KnownPluginList list;
        auto scanner = std::make_unique<PluginScanCoordinator> (ScanWorkerSettings { juce::File (QUORVALEN_BACKEND_EXE) });
        auto* coordinator = scanner.get();
        list.setCustomScanner (std::move (scanner));

        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        PluginScanJob job (list, format, coordinator, juce::FileSearchPath (workingPluginFolder().getFullPathName()), pedal,
                           nullptr, [&] (bool)
                           {
                               std::lock_guard<std::mutex> lock (mutex);
                               done = true;
                               finished.notify_all();
                           });
        job.start();
        {
            std::unique_lock<std::mutex> lock (mutex);
            finished.wait (lock, [&] { return done; });
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime (took.count() / workingPlugins.size());
        if (list.getNumTypes() != workingPlugins.size())
            state.SkipWithError ("the scan missed a plugin");
    }
}

} // namespace

BENCHMARK (BM_ScanInWorker)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);

} // namespace quorvalen::bench

BENCHMARK_MAIN();
