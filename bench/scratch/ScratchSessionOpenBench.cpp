// Session open time: from "SCRATCH_SESSION_OPEN" to the "ready" state, taken
// the request's whole road in this process (the backend's routes and
// dispatcher, the description of the clip, the preparation on the render lane,
// its completion and state on the message thread), with the preparation cache
// cold (emptied before each open) and warm (the prepared file read back).
//
// Clips: a 10 s window of a 48 kHz stereo WAV, as it is and warped to a tempo
// ratio of 1.25 (the stretch is what a cold open of a warped clip waits for).

#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "support/BenchAudio.h"
#include "support/BenchServices.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace quorvalen::bench
{
namespace
{
constexpr double windowSeconds = 10.0;

/** Keeps the status of the last "SCRATCH_SESSION_STATE". Thread: message. */
struct StateReplies : Replies
{
    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        if (type == "SCRATCH_SESSION_STATE")
            status = payload["status"].toString();
    }
    juce::String status;
};

struct SessionOpenWorld
{
    explicit SessionOpenWorld (bool warped)
    {
        backend.engine.initialiseGraph();
        backend.engine.getOutputSource().prepareToPlay (256, 48000.0);
        const auto source = backend.folder.getChildFile ("source.wav");
        ok = writeSourceWav (source, windowSeconds + 1.0, 48000.0);

        juce::ValueTree root (ProjectIds::PROJECT);
        root.setProperty (ProjectIds::bpm, 120.0, nullptr);
        juce::ValueTree library (ProjectIds::LIBRARY);
        juce::ValueTree item (ProjectIds::ITEM);
        item.setProperty (ProjectIds::id, "item", nullptr);
        item.setProperty (ProjectIds::filePath, source.getFullPathName(), nullptr);
        item.setProperty (ProjectIds::kind, "source", nullptr);
        item.setProperty (ProjectIds::durationMs, (windowSeconds + 1.0) * 1000.0, nullptr);
        item.setProperty (ProjectIds::sampleRate, 48000, nullptr);
        item.setProperty (ProjectIds::channelCount, 2, nullptr);
        library.appendChild (item, nullptr);
        root.appendChild (library, nullptr);
        juce::ValueTree track (ProjectIds::TRACK);
        track.setProperty (ProjectIds::id, "track", nullptr);
        juce::ValueTree clip (ProjectIds::CLIP);
        clip.setProperty (ProjectIds::id, "clip", nullptr);
        clip.setProperty (ProjectIds::libraryItemId, "item", nullptr);
        clip.setProperty (ProjectIds::filePath, source.getFullPathName(), nullptr);  // as "CLIP_ADD" stores it
        clip.setProperty (ProjectIds::inMs, 500.0, nullptr);
        clip.setProperty (ProjectIds::durationMs, windowSeconds * 1000.0, nullptr);
        if (warped)
        {
            clip.setProperty (ProjectIds::warpEnabled, true, nullptr);
            clip.setProperty (ProjectIds::tempoRatio, 1.25, nullptr);
        }
        track.appendChild (clip, nullptr);
        root.appendChild (track, nullptr);
        ok = ok && backend.project.loadProjectTree (root, backend.folder.getFullPathName()).wasOk();
        // The cache lives beside the project file.
        backend.services.currentProjectPath = backend.folder.getChildFile ("bench.json").getFullPathName();
    }

    ~SessionOpenWorld() { backend.engine.getOutputSource().releaseResources(); }

    juce::File cacheFolder() const { return backend.folder.getChildFile ("scratch-cache"); }

    /** Wall time from the request to the "ready" state. */
    double timeOpen()
    {
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("protocolVersion", 1);
        payload->setProperty ("clipId", "clip");
        replies.status.clear();
        const auto start = std::chrono::steady_clock::now();
        backend.dispatch ("SCRATCH_SESSION_OPEN", juce::var (payload), replies);
        const auto deadline = start + std::chrono::minutes (10);
        bool ended = false;
        while (! (ended = replies.status == "ready" || replies.status == "error") && std::chrono::steady_clock::now() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        ok = ok && ended && replies.status == "ready";
        return seconds;
    }

    StateReplies replies;  // outlives the jobs that answer through it
    BenchServices backend { "quorvalen-scratch-open-bench-" };
    bool ok = false;
};

void BM_ScratchSessionOpen (benchmark::State& state)
{
    const bool warped = state.range (0) != 0;
    const bool warm = state.range (1) != 0;
    SessionOpenWorld world (warped);
    if (warm)
        world.timeOpen();
    for (auto _ : state)
    {
        if (! warm)
            world.cacheFolder().deleteRecursively();
        state.SetIterationTime (world.timeOpen());
    }
    if (! world.ok)
        state.SkipWithError ("a session did not become ready");
    state.counters["windowSeconds"] = windowSeconds;
}

BENCHMARK (BM_ScratchSessionOpen)
    ->ArgNames ({ "warped", "warm" })
    ->Args ({ 0, 0 })
    ->Args ({ 0, 1 })
    ->Args ({ 1, 0 })
    ->Args ({ 1, 1 })
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
