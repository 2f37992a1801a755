// Opening a big project on the real executable, as a user would: the time
// from "PROJECT_LOAD" to "PROJECT_STATE" with 8 clients connected, the longest a second client's
// "PING" waits meanwhile (every 5 ms, from the load until the engine has all
// the clips), how long after the load the engine has every clip (-1: not
// within 30 s), and the time from a "TRANSPORT_PLAY" sent as soon as the state
// came to the first "PLAYHEAD_UPDATE" that plays. The state's and the PING's
// times are also given beside those of the first case, the 1 600 clips,
// measured in the same minutes ("_vs_1600"): on a machine busy with other
// work the ratio says more than the milliseconds.
//
// Size: 8 or 64 tracks x 200 clips of 0.4 s, side by side, over 8 WAV files
// of 30 s (1 600 and 12 800 clips), or over a file of 0.5 s each
// (support/BigProjectFile.h). Playing needs an output: with
// JACK_DEFAULT_SERVER naming a running JACK server (tests/support/
// jack-dummy-server) the backend plays on it; otherwise that counter is left
// out. The executable measured is this tree's, or the one named by
// QUORVALEN_BENCH_BACKEND (to set another build against it). A
// QUORVALEN_PERFORMANCE_TRACE_FILE set here is handed to the backend, which
// writes the load's phases there.

#include "support/BackendClients.h"
#include "support/BackendProcess.h"
#include "support/BigProjectFile.h"
#include "support/Json.h"
#include "support/ResidentMemory.h"
#include "support/WsTestClient.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace quorvalen::bench
{
namespace
{
using test::BackendOptions;
using test::BackendProcess;
using test::jsonObject;
using test::WsTestClient;

// Every client connected gets the state: the loader, the pinger and watchers.
constexpr int connectedClients = 8;
constexpr int waitMs = 120000;

/** The ms of the backend's "engine rebuilt: N clip(s) in X ms" line; -1 without one. */
double engineBuildMs (const BackendProcess& backend)
{
    const auto log = backend.logText();
    const auto line = log.find ("engine rebuilt: ");
    const auto in = line == std::string::npos ? line : log.find (" in ", line);
    return in == std::string::npos ? -1.0 : std::atof (log.c_str() + in + 4);
}

/** How long the bench waits for the engine to have every clip after the load. */
constexpr int engineWaitMs = 30000;

/** The figures of the run's first case, the reference of the others. */
std::map<std::string, double>& referenceFigures()
{
    static std::map<std::string, double> figures;
    return figures;
}

void BM_ProjectLoad (benchmark::State& state)
{
    const int tracks = (int) state.range (0);
    const bool distinct = state.range (1) != 0;
    const char* jackServer = std::getenv ("JACK_DEFAULT_SERVER");
    const char* otherBackend = std::getenv ("QUORVALEN_BENCH_BACKEND");

    for (auto _ : state)
    {
        BackendOptions options;
        options.useJackServer = jackServer != nullptr;
        if (otherBackend != nullptr)
            options.executable = otherBackend;
        if (const char* traceFile = std::getenv ("QUORVALEN_PERFORMANCE_TRACE_FILE"))
            options.environment["QUORVALEN_PERFORMANCE_TRACE_FILE"] = traceFile;
        BackendProcess backend (options);
        WsTestClient loader, pinger;
        std::array<WsTestClient, connectedClients - 2> watchers;
        bool connected = backend.waitUntilRunning() && connectQuietly (loader, backend.port(), waitMs) && connectQuietly (pinger, backend.port(), waitMs);
        for (auto& watcher : watchers)
            connected = connected && connectQuietly (watcher, backend.port(), waitMs);
        if (! connected)
        {
            state.SkipWithError ("the backend did not start");
            return;
        }
        const auto file = writeBigProjectFile (backend, tracks, distinct ? BigProjectFiles::distinct : BigProjectFiles::shared);

        // PINGs from their own thread, one at a time, until told to stop.
        PingProbe pings (pinger, waitMs);

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        const auto residentBefore = residentBytes (backend.pid());
        const auto loadSent = BenchClock::now();
        loader.send ("PROJECT_LOAD", jsonObject ({ { "filePath", file.getFullPathName() } }));
        const bool stateCame = loader.waitFor ("PROJECT_STATE", waitMs).has_value();
        const double stateMs = msSince (loadSent);

        double firstAudioMs = -1.0;
        if (stateCame && jackServer != nullptr)
        {
            loader.passOver ({});
            const auto playSent = BenchClock::now();
            loader.send ("TRANSPORT_PLAY");
            while (auto message = loader.nextMessage (10000))
                if (message->type == "PLAYHEAD_UPDATE" && (bool) message->payload["isPlaying"])
                {
                    firstAudioMs = msSince (playSent);
                    break;
                }
        }

        // The engine has every clip once it says so; a backend that builds it
        // before its answer says nothing, and is done when the state came.
        const auto deadline = BenchClock::now() + std::chrono::milliseconds (engineWaitMs);
        while (backend.countInLog ("engine rebuilt: ") == 0 && BenchClock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        const double engineCompleteMs = backend.countInLog ("engine rebuilt: ") > 0 ? msSince (loadSent) : -1.0;
        pings.stop();
        // What the loaded project holds once its clips are in, the read-ahead
        // has filled near the playhead and the retired snapshots were freed.
        std::this_thread::sleep_for (std::chrono::milliseconds (1000));
        const auto residentGrown = residentBytes (backend.pid()) - residentBefore;

        state.counters["clips"] = tracks * bigProjectClipsPerTrack;
        state.counters["load_to_state_ms"] = stateMs;
        state.counters["longest_ping_wait_ms"] = pings.quantileMs (1.0);
        state.counters["rss_grown_mb"] = (double) residentGrown / (1024.0 * 1024.0);
        state.counters["engine_build_ms"] = engineBuildMs (backend);
        state.counters["engine_complete_after_load_ms"] = engineCompleteMs;
        // Beside the first case of the run (8 tracks, 1 600 clips), measured in the same minutes.
        auto& reference = referenceFigures();
        for (const auto* name : { "load_to_state_ms", "longest_ping_wait_ms" })
        {
            reference.try_emplace (name, state.counters[name]);
            state.counters[std::string (name) + "_vs_1600"] = state.counters[name] / reference[name];
        }
        if (firstAudioMs >= 0.0)
            state.counters["play_to_first_audio_ms"] = firstAudioMs;
        if (! stateCame)
            state.SkipWithError ("no PROJECT_STATE");
        backend.stop();
    }
}

BENCHMARK (BM_ProjectLoad)
    ->ArgNames ({ "tracks", "distinctFiles" })
    ->Args ({ 8, 0 })
    ->Args ({ 64, 0 })
    ->Args ({ 64, 1 })
    ->Iterations (1)
    ->UseRealTime()
    ->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
