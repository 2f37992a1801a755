// Message-thread time of handing the document to the engine: a full rebuild
// (as after a load) against project size, and an undo on a 64-track project
// by each road, the clip-level path (two clips moved) and the rebuild (a
// track gain), with the answers built as the bridge would send them.
//
// Size: N tracks x 8 clips over 8 two-second WAVs; every fourth clip warped,
// every fourth with a gain envelope. With SYNC_BENCH_NO_WARP set none is
// warped, which shows what setting up the stretchers costs. The pool
// pre-opens the readers on its 4 threads, as in the backend, and builds the
// stretchers after the rebuild has returned: warpedReadyMs is how long after
// the rebuild began the last of them was in (not timed; the next rebuild
// starts with the pool idle).

#include "core/Replies.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectEngineSync.h"
#include "project/ProjectIds.h"
#include "support/BenchLibraryItems.h"
#include "support/BenchAudio.h"
#include "support/BenchProjects.h"
#include "support/BenchServices.h"
#include "support/Json.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace quorvalen::bench
{
namespace
{
constexpr int syncClipsPerTrack = 8;
constexpr int syncItems = 8;

/** Answers go nowhere: what is measured is building them. */
class DiscardingReplies : public Replies
{
public:
    void broadcast (const juce::String&, const juce::var&) override {}
};

struct SyncWorld
{
    explicit SyncWorld (int trackCount)
    {
        auto& engine = owners.engine;
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (256, 48000.0);

        auto& project = owners.project;
        project.setBpm (124.0);
        for (int i = 0; i < syncItems; ++i)
        {
            const auto file = owners.folder.getChildFile ("item-" + juce::String (i) + ".wav");
            writeSourceWav (file, 2.0, 48000.0);
            const auto itemId = "item-" + juce::String (i);
            project.upsertLibraryItem (sourceItem (itemId, file, 2000.0, 48000, 2));
            project.setLibraryItemBpm (itemId, 120.0);
        }
        for (int t = 0; t < trackCount; ++t)
        {
            const auto trackId = "track-" + juce::String (t);
            project.addTrack (trackId, t % 12);
            project.setTrackPan (trackId, -0.25f);
            for (int c = 0; c < syncClipsPerTrack; ++c)
            {
                const auto clipId = "clip-" + juce::String (t) + "-" + juce::String (c);
                project.addClip (trackId, clipId, "item-" + juce::String ((t + c) % syncItems), c * 2000.0, 1900.0, 0.0, 0);
                if (c % 4 == 0 && std::getenv ("SYNC_BENCH_NO_WARP") == nullptr)
                    project.setClipWarp (clipId, true, juce::String ("rhythmic"), {}, false, {}, {}, {});
                if (const auto envelope = clipEnvelope(); c % 4 == 1 && envelope.isArray())
                    project.setClipEnvelopePoints (clipId, *envelope.getArray());
            }
        }
        project.clearUndoHistory();
        project.markClean();
        rebuildEngineFromProject (owners.services);
    }

    ~SyncWorld()
    {
        owners.pool.removeAllJobs (true, 10000);
        owners.engine.getOutputSource().releaseResources();
    }

    void removeAllClips()
    {
        for (const auto& clipId : collectClipIds (owners.project))
            owners.clipPlayer.removeClip (clipId);
    }

    /** Until the pool is idle and what its jobs posted has run. */
    void settle()
    {
        while (owners.pool.getNumJobs() > 0)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    DiscardingReplies replies;  // outlives the pool's jobs
    BenchServices owners { "quorvalen-sync-bench-" };
};

void BM_RebuildEngineFromProject (benchmark::State& state)
{
    SyncWorld world (static_cast<int> (state.range (0)));
    double warpedReadyMs = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        world.removeAllClips();
        world.settle();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        rebuildEngineFromProject (world.owners.services);
        state.PauseTiming();
        world.owners.clipPlayer.awaitWarpBuilds (60000);
        warpedReadyMs += std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    state.counters["clips"] = static_cast<double> (state.range (0) * syncClipsPerTrack);
    state.counters["warpedReadyMs"] = warpedReadyMs / (double) std::max<int64_t> (state.iterations(), 1);
}

/** One iteration is an undo and its redo. */
void runUndoRedo (benchmark::State& state, SyncWorld& world)
{
    for (auto _ : state)
    {
        world.owners.dispatch ("EDIT_UNDO", {}, world.replies);
        world.owners.dispatch ("EDIT_REDO", {}, world.replies);
    }
    state.counters["stepsPerSecond"] = benchmark::Counter (2.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_UndoClipPath (benchmark::State& state)
{
    SyncWorld world (static_cast<int> (state.range (0)));
    auto& project = world.owners.project;
    project.beginUndoTransaction ("Move clips");
    project.setClipOffsetMs ("clip-3-2", 4100.0);
    project.setClipOffsetMs ("clip-40-5", 10100.0);
    applyChangedClipsToEngine (world.owners.services, { "clip-3-2", "clip-40-5" });
    runUndoRedo (state, world);
}

void BM_UndoRebuildPath (benchmark::State& state)
{
    SyncWorld world (static_cast<int> (state.range (0)));
    world.owners.dispatch ("TRACK_GAIN", test::jsonObject ({ { "trackId", "track-7" }, { "gain", 0.5 } }), world.replies);
    runUndoRedo (state, world);
}

BENCHMARK (BM_RebuildEngineFromProject)->Arg (8)->Arg (64)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_UndoClipPath)->Arg (64)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (BM_UndoRebuildPath)->Arg (64)->Unit (benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
