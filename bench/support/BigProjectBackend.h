#pragma once

// The real executable with a big project loaded and built into its engine,
// and the two clients a benchmark times it through: one that sends the
// requests measured and one that PINGs beside it.

#include "support/BackendClients.h"
#include "support/BackendProcess.h"
#include "support/BigProjectFile.h"
#include "support/WsTestClient.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quorvalen::bench
{

/** The executable measured: this tree's, or the one QUORVALEN_BENCH_BACKEND
    names (to set another build against it, in the same minute on a shared
    machine). */
inline test::BackendOptions benchBackendOptions()
{
    test::BackendOptions options;
    if (const char* otherBackend = std::getenv ("QUORVALEN_BENCH_BACKEND"))
        options.executable = otherBackend;
    return options;
}

/** Starts the backend, connects both clients quietly, loads a big project of
    `tracks` tracks (support/BigProjectFile.h) and lets the load's read-ahead
    and peaks settle for a second, so nothing of the load is timed after it.
    failure() says what did not happen, for SkipWithError. */
class BigProjectBackend
{
public:
    BigProjectBackend (int tracks, const test::BackendOptions& options, int waitMs) : backend (options)
    {
        if (! (backend.waitUntilRunning() && connectQuietly (worker, backend.port(), waitMs)
               && connectQuietly (pinger, backend.port(), waitMs)))
        {
            problem = "the backend did not start";
            return;
        }
        if (! loadBigProject (backend, worker, tracks, waitMs))
        {
            problem = "the project did not load";
            return;
        }
        std::this_thread::sleep_for (std::chrono::seconds (1));
    }

    /** Null once the project is loaded. */
    const char* failure() const noexcept { return problem; }

    test::BackendProcess backend;
    test::WsTestClient worker, pinger;

private:
    const char* problem = nullptr;
};

/** Both sizes of the big project, one iteration each, in real milliseconds. */
inline void bigProjectSizes (benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames ({ "tracks" })->Args ({ 8 })->Args ({ 64 })->Iterations (1)->UseRealTime()->Unit (benchmark::kMillisecond);
}

} // namespace quorvalen::bench
