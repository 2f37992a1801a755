// Playing a big project on the real executable through a JACK dummy server,
// each figure beside its reference measured in the same minute:
// - the cycles the server misses a second while the backend plays, beside
//   those it misses with a bare client alone on it (before the backend
//   starts and after it stops: the mean of the two);
// - the wait of a "PING" (every 5 ms, from a client of its own) while the
//   backend plays: p99 and longest, beside the same backend stopped with the
//   project loaded;
// - the resident memory the play added after playSeconds (over the loaded
//   project, once its build settled).
//
// Size: 8 or 64 tracks x 200 clips of 0.4 s over 8 shared 30 s files
// (support/BigProjectFile.h: 1 600 and 12 800 clips). The executable
// measured is this tree's, or the one named by QUORVALEN_BENCH_BACKEND.

#include "support/BenchJackServer.h"
#include "support/BigProjectBackend.h"
#include "support/ResidentMemory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace quorvalen::bench
{
namespace
{
constexpr int waitMs = 120000;
constexpr int referenceSeconds = 10, playSeconds = 30;

void sleepSeconds (int seconds)
{
    std::this_thread::sleep_for (std::chrono::seconds (seconds));
}

/** The xruns a second the counter saw over `seconds` from now. */
double xrunsPerSecondOver (const XrunCounter& xruns, int seconds)
{
    const auto before = xruns.count();
    sleepSeconds (seconds);
    return (double) (xruns.count() - before) / seconds;
}

void BM_PlayOnJack (benchmark::State& state)
{
    const int tracks = (int) state.range (0);
    if (! jackServer().isRunning())
    {
        state.SkipWithError ("no JACK dummy server");
        return;
    }
    auto options = benchBackendOptions();
    options.useJackServer = true;

    for (auto _ : state)
    {
        XrunCounter xruns ("qv-bench-bare");
        if (! xruns.isOpen())
        {
            state.SkipWithError ("no client on the JACK server");
            return;
        }
        const double bareBefore = xrunsPerSecondOver (xruns, referenceSeconds);

        double stoppedPerSecond = 0.0, playingPerSecond = 0.0;
        double stoppedP99 = 0.0, stoppedMax = 0.0, playingP99 = 0.0, playingMax = 0.0;
        int64_t residentGrown = 0;
        {
            BigProjectBackend loaded (tracks, options, waitMs);
            if (loaded.failure() != nullptr)
            {
                state.SkipWithError (loaded.failure());
                return;
            }
            auto& backend = loaded.backend;
            auto& player = loaded.worker;

            {
                PingProbe pings (loaded.pinger, waitMs);
                stoppedPerSecond = xrunsPerSecondOver (xruns, referenceSeconds);
                pings.stop();
                stoppedP99 = pings.quantileMs (0.99);
                stoppedMax = pings.quantileMs (1.0);
            }

            const auto residentLoaded = residentBytes (backend.pid());
            player.passOver ({});
            player.send ("TRANSPORT_PLAY");
            bool playing = false;
            while (auto message = player.nextMessage (10000))
                if (message->type == "PLAYHEAD_UPDATE" && (bool) message->payload["isPlaying"])
                {
                    playing = true;
                    break;
                }
            if (! playing)
            {
                state.SkipWithError ("the backend did not play");
                return;
            }
            {
                PingProbe pings (loaded.pinger, waitMs);
                playingPerSecond = xrunsPerSecondOver (xruns, playSeconds);
                pings.stop();
                playingP99 = pings.quantileMs (0.99);
                playingMax = pings.quantileMs (1.0);
            }
            residentGrown = residentBytes (backend.pid()) - residentLoaded;
            player.send ("TRANSPORT_STOP");
            backend.stop();
        }
        const double bareAfter = xrunsPerSecondOver (xruns, referenceSeconds);
        const double bare = (bareBefore + bareAfter) / 2.0;

        state.counters["clips"] = tracks * bigProjectClipsPerTrack;
        state.counters["bare_xruns_per_s"] = bare;
        state.counters["stopped_xruns_per_s"] = stoppedPerSecond;
        state.counters["playing_xruns_per_s"] = playingPerSecond;
        state.counters["playing_xruns_per_s_over_bare"] = playingPerSecond - bare;
        state.counters["stopped_ping_p99_ms"] = stoppedP99;
        state.counters["stopped_ping_max_ms"] = stoppedMax;
        state.counters["playing_ping_p99_ms"] = playingP99;
        state.counters["playing_ping_max_ms"] = playingMax;
        state.counters["ping_p99_vs_stopped"] = stoppedP99 > 0.0 ? playingP99 / stoppedP99 : 0.0;
        state.counters["rss_grown_by_play_mb"] = (double) residentGrown / (1024.0 * 1024.0);
    }
}

BENCHMARK (BM_PlayOnJack)->Apply (bigProjectSizes);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
