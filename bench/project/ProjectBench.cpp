// Cost of the project document at arrangement scale: the "PROJECT_STATE"
// snapshot (built and serialised as the bridge sends it), saving and loading
// the project file, and the deep dirty comparison that every edit runs.
//
// Size: N tracks x 200 clips, 8 library items per track; N = 8, 16, 32, 64
// shows how each cost grows. Every item's file exists, so the payload's
// file checks hit the disk as they would in use.
//
// BM_ProjectLoadRequest* time a whole "PROJECT_LOAD" (file, document, engine,
// "PROJECT_STATE" built and serialised) of a file holding only many bare
// tracks, or only many markers: the time per element must stay flat as the
// count grows fourfold.

#include "core/BridgeServer.h"
#include "core/Replies.h"
#include "support/BenchProjects.h"
#include "support/BenchServices.h"
#include "support/Json.h"
#include "project/ProjectFile.h"
#include "project/ProjectIds.h"
#include "project/ProjectPayloads.h"
#include "project/ProjectState.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

namespace quorvalen::bench
{
namespace
{
juce::File savedFileOfSize (int trackCount)
{
    const auto file = benchFolder().folder.getChildFile ("saved-" + juce::String (trackCount) + ".json");
    if (! file.existsAsFile())
        saveProjectFile (file, projectOfSize (trackCount));
    return file;
}

void setSizeCounters (benchmark::State& state)
{
    const auto clips = static_cast<double> (state.range (0) * clipsPerTrack);
    state.counters["clips"] = clips;
    state.counters["clipsPerSecond"] = benchmark::Counter (clips, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ProjectStateBuildAndSerialise (benchmark::State& state)
{
    auto& project = projectOfSize (static_cast<int> (state.range (0)));
    size_t bytes = 0;
    for (auto _ : state)
    {
        const auto payload = buildProjectStatePayload ("/bench/song.json", project, ProjectStateKind::update);
        const auto text = serialiseEnvelope ("PROJECT_STATE", payload);  // as BridgeServer::broadcast
        bytes = text.size();
        benchmark::DoNotOptimize (bytes);
    }
    setSizeCounters (state);
    state.counters["payloadBytes"] = static_cast<double> (bytes);
}

// The payload is written as JSON text while it is built; "serialise only" is
// putting that text in its envelope.
void BM_ProjectStateBuildOnly (benchmark::State& state)
{
    auto& project = projectOfSize (static_cast<int> (state.range (0)));
    for (auto _ : state)
        benchmark::DoNotOptimize (buildProjectStatePayload ("/bench/song.json", project, ProjectStateKind::update));
    setSizeCounters (state);
}

void BM_ProjectStateSerialiseOnly (benchmark::State& state)
{
    auto& project = projectOfSize (static_cast<int> (state.range (0)));
    const auto payload = buildProjectStatePayload ("/bench/song.json", project, ProjectStateKind::update);
    size_t bytes = 0;
    for (auto _ : state)
    {
        bytes = serialiseEnvelope ("PROJECT_STATE", payload).size();
        benchmark::DoNotOptimize (bytes);
    }
    setSizeCounters (state);
    state.counters["payloadBytes"] = static_cast<double> (bytes);
}

void BM_ProjectFileSave (benchmark::State& state)
{
    auto& project = projectOfSize (static_cast<int> (state.range (0)));
    const auto target = benchFolder().folder.getChildFile ("save-target.json");
    for (auto _ : state)
        if (saveProjectFile (target, project).failed())
            state.SkipWithError ("save failed");
    setSizeCounters (state);
    state.counters["fileBytes"] = static_cast<double> (target.getSize());
}

void BM_ProjectFileLoad (benchmark::State& state)
{
    const auto file = savedFileOfSize (static_cast<int> (state.range (0)));
    ProjectState project;
    for (auto _ : state)
        if (! loadProjectFile (file, project).ok)
            state.SkipWithError ("load failed");
    setSizeCounters (state);
}

/** One undoable edit of the last clip, which the listener follows with the
    dirty comparison; alternating values make every other edit return the
    tree to its saved state. Only the edited track is compared again. */
void BM_EditWithDirtyComparison (benchmark::State& state)
{
    const auto trackCount = static_cast<int> (state.range (0));
    auto& project = projectOfSize (trackCount);
    const auto clipId = "clip-" + juce::String (trackCount - 1) + "-" + juce::String (clipsPerTrack - 1);
    const auto original = static_cast<double> (project.findClip (clipId).getProperty (ProjectIds::offsetMs));
    bool moved = false;
    for (auto _ : state)
    {
        moved = ! moved;
        project.setClipOffsetMs (clipId, moved ? original + 10.0 : original);
    }
    project.setClipOffsetMs (clipId, original);
    project.clearUndoHistory();
    setSizeCounters (state);
}

/** The worst case: a change to the document's top level (the last track moved
    first, then back) compares every track again, and the second comparison
    finds the trees equal, every node and property compared. */
void BM_DirtyComparisonAfterATrackMove (benchmark::State& state)
{
    const auto trackCount = static_cast<int> (state.range (0));
    auto& project = projectOfSize (trackCount);
    const auto lastTrack = "track-" + juce::String (trackCount - 1);
    for (auto _ : state)
    {
        project.reorderTrack (lastTrack, 0);
        project.reorderTrack (lastTrack, trackCount - 1);
    }
    project.clearUndoHistory();
    setSizeCounters (state);
}

/** Serialises what it is asked to broadcast, as the bridge does before sending. */
struct SerialisingReplies : Replies
{
    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        benchmark::DoNotOptimize (serialiseEnvelope (type, payload).size());
    }
};

/** A project file of `count` bare tracks, or of `count` markers. */
juce::File savedFileOf (const char* what, int count)
{
    const bool tracks = std::string (what) == "tracks";
    std::string elements;
    for (int i = 0; i < count; ++i)
        elements += (i > 0 ? ", " : "")
                  + (tracks ? R"({"$type": "TRACK", "id": "t-)" + std::to_string (i) + R"("})"
                            : R"({"$type": "MARKER", "id": "m-)" + std::to_string (i) + R"(", "positionMs": )"
                                  + std::to_string (i) + ".5}");
    const auto text = R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "$children": [{"$type": "LIBRARY"}, )"
                      + (tracks ? R"({"$type": "MARKERS"}, )" + elements
                                : R"({"$type": "MARKERS", "$children": [)" + elements + "]}")
                      + "]}}";
    const auto file = benchFolder().folder.getChildFile (juce::String (what) + "-" + juce::String (count) + ".json");
    file.replaceWithData (text.data(), text.size());
    return file;
}

void timeLoadRequests (benchmark::State& state, const char* what)
{
    const auto count = static_cast<int> (state.range (0));
    const auto file = savedFileOf (what, count);
    SerialisingReplies replies;  // outlives the pool's jobs
    BenchServices backend { "quorvalen-load-bench-" };
    backend.engine.initialiseGraph();
    for (auto _ : state)
        backend.dispatch ("PROJECT_LOAD", test::jsonObject ({ { "filePath", file.getFullPathName() } }), replies);
    state.counters[what] = count;
    state.counters["secondsPerElement"] = benchmark::Counter (
        count, static_cast<benchmark::Counter::Flags> (benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert));
}

void BM_ProjectLoadRequestOfTracks (benchmark::State& state) { timeLoadRequests (state, "tracks"); }
void BM_ProjectLoadRequestOfMarkers (benchmark::State& state) { timeLoadRequests (state, "markers"); }

void sizes (benchmark::internal::Benchmark* benchmark)
{
    for (int tracks : { 8, 16, 32, 64 })
        benchmark->Arg (tracks);
    benchmark->Unit (benchmark::kMillisecond);
}

BENCHMARK (BM_ProjectStateBuildAndSerialise)->Apply (sizes);
BENCHMARK (BM_ProjectStateBuildOnly)->Apply (sizes);
BENCHMARK (BM_ProjectStateSerialiseOnly)->Apply (sizes);
BENCHMARK (BM_ProjectFileSave)->Apply (sizes);
BENCHMARK (BM_ProjectFileLoad)->Apply (sizes);
BENCHMARK (BM_EditWithDirtyComparison)->Apply (sizes);
BENCHMARK (BM_DirtyComparisonAfterATrackMove)->Apply (sizes);
BENCHMARK (BM_ProjectLoadRequestOfTracks)->Arg (1000)->Arg (4000)->Arg (16000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ProjectLoadRequestOfMarkers)->Arg (10000)->Arg (40000)->Arg (160000)->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
