// What one logMessage costs the thread that calls it, with the full log open
// at DEBUG as with QUORVALEN_LOG_DIR: the line a bridge I/O thread logs per
// incoming frame, and one with a home-folder path (the scrubbing regex runs).
// Two threads at once stand for the bridge's two I/O threads.
//
// Only the caller is timed: whatever the file costs after the call returns
// is not in these numbers. The log is closed at the end (shutdownLogger), so
// every line has reached the file before the process exits.

#include "core/Logger.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

namespace quorvalen::bench
{
namespace
{
void BM_LogFrameLine (benchmark::State& state)
{
    const juce::String message = "incoming bytes=" + juce::String (42 + state.thread_index());
    for (auto _ : state)
        logMessage (logDebug, "bridge", message);
    state.SetItemsProcessed (state.iterations());
}

void BM_LogLineWithPath (benchmark::State& state)
{
    const juce::String message = "open /home/alice/Music/take " + juce::String (state.thread_index()) + ".wav";
    for (auto _ : state)
        logMessage (logInfo, "library", message);
    state.SetItemsProcessed (state.iterations());
}

BENCHMARK (BM_LogFrameLine)->Threads (1)->Threads (2)->UseRealTime();
BENCHMARK (BM_LogLineWithPath)->Threads (1)->UseRealTime();
} // namespace
} // namespace quorvalen::bench

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getNonexistentChildFile ("quorvalen-logger-bench-", "", false);
    quorvalen::initLogger (folder.getFullPathName(), quorvalen::logDebug, quorvalen::LogFileStart::truncate,
                           quorvalen::LogFileLife::wholeRun);
    benchmark::RunSpecifiedBenchmarks();
    quorvalen::shutdownLogger();
    benchmark::Shutdown();
    folder.deleteRecursively();
    return 0;
}
