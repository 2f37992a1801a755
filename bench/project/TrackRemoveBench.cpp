// Message-thread cost of one "TRACK_REMOVE" against the size of the project,
// taken the request's whole road: the dispatcher's undo and transition hooks,
// the handler (the document and the engine), "TRACK_REMOVED" and
// "EDIT_UNDO_STATE", serialised as the bridge would send them.
//
// Size: N tracks x 200 clips (BenchProjects.h), N = 4 and 64: 800 and 12 800
// clips, 16 times as many. Every track holds one transition (two overlapping
// clips of its own), so the transition hooks have work wherever they look.
// BM_TrackRemove removes a track of 200 clips without a transition: what it
// changes is the same at both sizes, and so should its cost be
// (msPer16x = the 64-track time over the 4-track time, printed at the end).
// BM_TrackRemoveWithItsTransition removes a track that holds one: the
// frontend then gets the whole "PROJECT_STATE", which grows with the project.
// Each iteration's undo is not timed.

#include "core/BridgeServer.h"
#include "core/Replies.h"
#include "project/ProjectState.h"
#include "support/BenchProjects.h"
#include "support/BenchServices.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

namespace quorvalen::bench
{
namespace
{
/** Serialises what it is asked to broadcast, as the bridge does before sending. */
struct SerialisingReplies : Replies
{
    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        bytes += serialiseEnvelope (type, payload).size();
        stateSent = stateSent || type == "PROJECT_STATE";
    }
    size_t bytes = 0;
    bool stateSent = false;
};

struct TrackRemoveWorld
{
    explicit TrackRemoveWorld (int trackCount)
    {
        project.loadProjectTree (projectOfSize (trackCount).getTree().createCopy(), benchFolder().folder.getFullPathName());
        for (int t = 0; t < trackCount; ++t)
            ok = ok && addTransitionPair ("track-" + juce::String (t), "x" + juce::String (t));
        // The track removed: as big as the others, without a transition.
        ok = ok && project.addTrack (plainTrack, trackCount);
        for (int c = 0; c < clipsPerTrack && ok; ++c)
            ok = project.addClip (plainTrack, "plain-clip-" + juce::String (c), "item-0-0", c * 2000.0, 1900.0, 0.0, 1);
        project.clearUndoHistory();
        ok = ok && project.countTransitions() == trackCount;
    }

    bool addTransitionPair (const juce::String& trackId, const juce::String& prefix)
    {
        // Past the track's last clip, overlapping each other only.
        const double startMs = clipsPerTrack * 2000.0 + 1000.0;
        return project.addClip (trackId, prefix + "-left", "item-0-0", startMs, 4000.0, 0.0, 1)
               && project.addClip (trackId, prefix + "-right", "item-0-0", startMs + 3000.0, 4000.0, 0.0, 1)
               && project.addTransition (trackId, prefix, prefix + "-left", prefix + "-right", {});
    }

    /** Wall time of one removal through the backend's own routes and dispatcher. */
    double timeRemove (const juce::String& trackId)
    {
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("trackId", trackId);
        const juce::var request (payload);
        const auto start = std::chrono::steady_clock::now();
        backend.dispatch ("TRACK_REMOVE", request, replies);
        const auto seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
        ok = ok && ! project.hasTrack (trackId);
        project.undo();
        ok = ok && project.hasTrack (trackId);
        return seconds;
    }

    const juce::String plainTrack = "plain-track";
    SerialisingReplies replies;
    BenchServices backend { "quorvalen-track-remove-bench-" };
    ProjectState& project = backend.project;
    bool ok = true;
};

std::map<int, double> plainRemovalMeans;

void finish (benchmark::State& state, const TrackRemoveWorld& world, double totalSeconds)
{
    if (! world.ok)
        state.SkipWithError ("the project was not built, or a removal or its undo failed");
    state.counters["clips"] = static_cast<double> (state.range (0) * clipsPerTrack);
    state.counters["projectStateSent"] = world.replies.stateSent ? 1.0 : 0.0;
    if (state.iterations() > 0)
        state.counters["msPerRemoval"] = 1000.0 * totalSeconds / static_cast<double> (state.iterations());
}

void BM_TrackRemove (benchmark::State& state)
{
    TrackRemoveWorld world (static_cast<int> (state.range (0)));
    double total = 0.0;
    for (auto _ : state)
    {
        const auto seconds = world.timeRemove (world.plainTrack);
        state.SetIterationTime (seconds);
        total += seconds;
    }
    finish (state, world, total);
    if (state.iterations() > 0)
        plainRemovalMeans[static_cast<int> (state.range (0))] = total / static_cast<double> (state.iterations());
}

void BM_TrackRemoveWithItsTransition (benchmark::State& state)
{
    TrackRemoveWorld world (static_cast<int> (state.range (0)));
    double total = 0.0;
    for (auto _ : state)
    {
        const auto seconds = world.timeRemove ("track-0");
        state.SetIterationTime (seconds);
        total += seconds;
    }
    finish (state, world, total);
}

void sizes (benchmark::internal::Benchmark* benchmark)
{
    for (int tracks : { 4, 64 })
        benchmark->Arg (tracks);
    benchmark->UseManualTime()->Unit (benchmark::kMicrosecond);
}

BENCHMARK (BM_TrackRemove)->Apply (sizes);
BENCHMARK (BM_TrackRemoveWithItsTransition)->Apply (sizes);

} // namespace
} // namespace quorvalen::bench

int main (int argc, char** argv)
{
    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    using quorvalen::bench::plainRemovalMeans;
    if (plainRemovalMeans.count (4) > 0 && plainRemovalMeans.count (64) > 0 && plainRemovalMeans[4] > 0.0)
        std::printf ("TRACK_REMOVE of a track without a transition: %.3f ms at 800 clips, %.3f ms at 12800 clips, "
                     "msPer16x %.2f\n",
                     1000.0 * plainRemovalMeans[4], 1000.0 * plainRemovalMeans[64], plainRemovalMeans[64] / plainRemovalMeans[4]);
    return 0;
}
