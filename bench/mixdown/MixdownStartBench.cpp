// Starting a mixdown of a big project on the real executable, as a user
// would: the longest a second client's "PING" (every 5 ms) waits from
// "MIXDOWN_START" until the first "MIXDOWN_PROGRESS", and the time to that
// progress (the arrangement written and handed to the job). The render is
// cancelled then.
//
// Size: 8 or 64 tracks x 200 clips of 0.4 s over 8 WAV files of 30 s (1 600
// and 12 800 clips: bench/support/BigProjectFile.h), loaded with
// "PROJECT_LOAD" and built into the engine before the start. The executable
// measured is this tree's, or the one named by QUORVALEN_BENCH_BACKEND (to
// set another build against it, in the same minute on a shared machine).

#include "support/BigProjectBackend.h"
#include "support/Json.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace quorvalen::bench
{
namespace
{
using test::jsonObject;

constexpr int waitMs = 120000;

void BM_MixdownStart (benchmark::State& state)
{
    const int tracks = (int) state.range (0);

    for (auto _ : state)
    {
        BigProjectBackend loaded (tracks, benchBackendOptions(), waitMs);
        if (loaded.failure() != nullptr)
        {
            state.SkipWithError (loaded.failure());
            return;
        }
        auto& backend = loaded.backend;
        auto& starter = loaded.worker;

        PingProbe pings (loaded.pinger, waitMs);
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        const auto startSent = BenchClock::now();
        const auto output = backend.root().getChildFile ("projects/mix.wav");
        starter.send ("MIXDOWN_START", jsonObject ({ { "outputPath", output.getFullPathName() } }));
        const bool progressed = starter.waitFor ("MIXDOWN_PROGRESS", waitMs).has_value();
        const double firstProgressMs = msSince (startSent);
        pings.stop();
        starter.send ("MIXDOWN_CANCEL", jsonObject ({}));
        starter.waitFor ("MIXDOWN_FAILED", waitMs);

        state.counters["clips"] = tracks * bigProjectClipsPerTrack;
        state.counters["longest_ping_wait_ms"] = pings.quantileMs (1.0);
        state.counters["first_progress_ms"] = firstProgressMs;
        state.counters["pings"] = pings.count();
        if (! progressed)
            state.SkipWithError ("no MIXDOWN_PROGRESS");
        backend.stop();
    }
}

BENCHMARK (BM_MixdownStart)->Apply (bigProjectSizes);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
