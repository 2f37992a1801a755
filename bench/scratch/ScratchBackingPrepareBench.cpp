// Preparing a scratch backing in a big project, in this process, the
// request's whole road (the backend's routes and dispatcher, the document
// step, the render on the render lane, its completion on the message
// thread): the longest the message thread is held at a time from
// "SCRATCH_BACKING_PREPARE" to the backing's "ready" state (the request
// itself, then each pass of the message loop; a pass that had nothing to do
// lasts about 1 ms), in wall time and in the message thread's own CPU time
// (what a step costs on a machine busy with other work), and the time to
// "ready".
//
// Size: 64 tracks x 200 clips of 200 ms, one a second on each, every clip
// playing a short mono WAV of its own (12 800 clips and files). The backing
// asks for every track, 60 s from the arrangement's start (3 840 clips sound
// in it) or up to the last clip (all of them). The files' headers are cold
// to the process for each case: a fresh owner reads them anew.

#include "core/Replies.h"
#include "scratch/ScratchEngine.h"
#include "support/BenchLibraryItems.h"
#include "support/BenchServices.h"
#include "support/Json.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorvalen::bench
{
namespace
{
constexpr int tracks = 64;
constexpr int clipsPerTrack = 200;
constexpr int clipCount = tracks * clipsPerTrack;
constexpr double clipSpacingMs = 1000.0, clipLengthMs = 200.0;
constexpr auto longestWait = std::chrono::minutes (10);

/** Written once for every case, removed at exit. */
struct ClipFiles
{
    ClipFiles()
    {
        folder.createDirectory();
        juce::AudioBuffer<float> tone (1, 12000);
        for (int i = 0; i < tone.getNumSamples(); ++i)
            tone.setSample (0, i, 0.25f * std::sin ((float) i * 0.03f));
        juce::WavAudioFormat wav;
        for (int i = 0; i < clipCount; ++i)
        {
            const auto file = folder.getChildFile ("clip-" + juce::String (i) + ".wav");
            std::unique_ptr<juce::AudioFormatWriter> writer (
                wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 16, {}, 0));
            ok = ok && writer != nullptr && writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples());
            files.add (file);
        }
    }
    ~ClipFiles() { folder.deleteRecursively(); }

    const juce::File folder = juce::File::createTempFile ("quorvalen-backing-bench-files");
    juce::Array<juce::File> files;
    bool ok = true;
};

const ClipFiles& clipFiles()
{
    static const ClipFiles written;
    return written;
}

/** Keeps the backing status of the last "SCRATCH_SESSION_STATE". Thread: message. */
struct BackingReplies : Replies
{
    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        if (type == "SCRATCH_SESSION_STATE")
            backingStatus = payload["backingStatus"].toString();
    }
    juce::String backingStatus;
};

void fillProject (ProjectState& project)
{
    const auto& files = clipFiles().files;
    for (int i = 0; i < clipCount; ++i)
        project.upsertLibraryItem (sourceItem ("item-" + juce::String (i), files[i], 250.0, 48000, 1));
    for (int t = 0; t < tracks; ++t)
    {
        const auto trackId = "track-" + juce::String (t);
        project.addTrack (trackId, t % 12);
        for (int c = 0; c < clipsPerTrack; ++c)
            project.addClip (trackId, "clip-" + juce::String (t) + "-" + juce::String (c),
                             "item-" + juce::String (t * clipsPerTrack + c), c * clipSpacingMs, clipLengthMs, 0.0, 0);
    }
    project.clearUndoHistory();
    project.markClean();
}

juce::var prepareRequest (const juce::String& sessionId, int durationSec)
{
    juce::Array<juce::var> trackIds;
    for (int t = 0; t < tracks; ++t)
        trackIds.add ("track-" + juce::String (t));
    return test::jsonObject ({ { "protocolVersion", 1 }, { "sessionId", sessionId }, { "trackIds", trackIds },
                               { "startAnchor", "arrangement" }, { "durationSec", durationSec } });
}

/** CPU milliseconds of the calling thread. */
double threadCpuMs()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec * 1000.0 + (double) now.tv_nsec * 1.0e-6;
}

double msSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

void BM_ScratchBackingPrepare (benchmark::State& state)
{
    const auto durationSec = (int) state.range (0);
    BackingReplies replies;  // outlives the jobs that answer through it
    BenchServices owners ("quorvalen-backing-prepare-bench-");
    owners.engine.initialiseGraph();
    owners.engine.getOutputSource().prepareToPlay (256, 48000.0);
    fillProject (owners.project);
    auto& session = owners.scratch.getSession();
    const auto sessionId = session.openSession ("clip-0-0");
    auto prepared = std::make_shared<juce::AudioBuffer<float>> (1, 48000);
    prepared->clear();
    bool ok = clipFiles().ok && session.completePreparation (sessionId, std::move (prepared), 48000.0);

    double requestMs = 0.0, requestCpuMs = 0.0, longestPassMs = 0.0, longestPassCpuMs = 0.0, readyMs = 0.0;
    int passes = 0, passesOver30Ms = 0;
    for (auto _ : state)
    {
        replies.backingStatus.clear();
        const auto start = std::chrono::steady_clock::now();
        const auto cpuStart = threadCpuMs();
        owners.dispatch ("SCRATCH_BACKING_PREPARE", prepareRequest (sessionId, durationSec), replies);
        requestMs = msSince (start);
        requestCpuMs = threadCpuMs() - cpuStart;
        while (replies.backingStatus == "preparing" && std::chrono::steady_clock::now() - start < longestWait)
        {
            const auto passStart = std::chrono::steady_clock::now();
            const auto passCpuStart = threadCpuMs();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            const auto passMs = msSince (passStart);
            longestPassMs = std::max (longestPassMs, passMs);
            longestPassCpuMs = std::max (longestPassCpuMs, threadCpuMs() - passCpuStart);
            passesOver30Ms += passMs > 30.0 ? 1 : 0;
            ++passes;
        }
        readyMs = msSince (start);
        ok = ok && replies.backingStatus == "ready";
    }

    state.counters["clips"] = clipCount;
    state.counters["requestMs"] = requestMs;
    state.counters["longestPassMs"] = longestPassMs;
    state.counters["longestStepMs"] = std::max (requestMs, longestPassMs);
    state.counters["requestCpuMs"] = requestCpuMs;
    state.counters["longestPassCpuMs"] = longestPassCpuMs;
    state.counters["longestStepCpuMs"] = std::max (requestCpuMs, longestPassCpuMs);
    state.counters["passesOver30Ms"] = passesOver30Ms;
    state.counters["passes"] = passes;
    state.counters["readyMs"] = readyMs;
    if (! ok)
        state.SkipWithError ("the backing did not become ready");
    session.closeSession (sessionId);
    owners.services.longJobs.stopAll (60000);
    owners.pool.removeAllJobs (true, 10000);
    owners.engine.getOutputSource().releaseResources();
}

BENCHMARK (BM_ScratchBackingPrepare)
    ->ArgName ("durationSec")
    ->Arg (60)
    ->Arg (0)
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
