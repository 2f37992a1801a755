// Cost of one "PROJECT_MARKER_ADD" in a project that already holds N markers,
// taken the request's whole road: the dispatcher's undo hooks, the handler, the
// listener's dirty comparison and the "EDIT_UNDO_STATE" reply, serialised as
// the bridge would send it.
//
// The project is loaded from a tree of N markers 1 s apart, so its saved
// snapshot holds them all, as after opening or saving a file. One untimed add
// and its undo come first: the first marker request after a load reads the
// whole group once (BM_MarkerAddFirstAfterLoad times that). Each iteration
// times one request; the undo that takes the change back is not timed, so N
// stays the same throughout.

#include "core/BridgeServer.h"
#include "core/Replies.h"
#include "project/ProjectIds.h"
#include "project/ProjectState.h"
#include "support/BenchServices.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace quorvalen::bench
{
namespace
{
constexpr double markerSpacingMs = 1000.0;

juce::var markerPayload (const juce::String& id, double positionMs)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("markerId", id);
    payload->setProperty ("positionMs", positionMs);
    return juce::var (payload);
}

/** Serialises what it is asked to broadcast, as the bridge does before sending. */
struct SerialisingReplies : Replies
{
    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        bytes += serialiseEnvelope (type, payload).size();
    }
    size_t bytes = 0;
};

/** What a marker request reaches, with a serialising reply sink instead of a socket. */
struct MarkerWorld
{
    explicit MarkerWorld (int markerCount)
    {
        juce::ValueTree root (ProjectIds::PROJECT);
        root.setProperty (ProjectIds::name, "Bench", nullptr);
        root.appendChild (juce::ValueTree (ProjectIds::LIBRARY), nullptr);
        juce::ValueTree markers (ProjectIds::MARKERS);
        for (int i = 0; i < markerCount; ++i)
        {
            juce::ValueTree marker (ProjectIds::MARKER);
            marker.setProperty (ProjectIds::id, "m" + juce::String (i), nullptr);
            marker.setProperty (ProjectIds::positionMs, i * markerSpacingMs, nullptr);
            markers.appendChild (marker, nullptr);
        }
        root.appendChild (markers, nullptr);
        project.loadProjectTree (root, {});
        // As the backend does: every change of the dirty flag is broadcast.
        project.setOnDirtyChanged ([this] (bool dirty, ProjectState::DirtyReason)
                                   { replies.broadcast ("PROJECT_DIRTY", juce::var (dirty)); });
    }

    void warmUp()
    {
        timeRequest ("PROJECT_MARKER_ADD", markerPayload ("warm-up", markerSpacingMs / 2));
        project.undo();
    }

    /** Wall time of one request through the backend's own routes and dispatcher. */
    double timeRequest (const juce::String& type, const juce::var& payload)
    {
        const auto start = std::chrono::steady_clock::now();
        backend.dispatch (type, payload, replies);
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    SerialisingReplies replies;
    BenchServices backend { "quorvalen-marker-bench-" };
    ProjectState& project = backend.project;
};

/** Spreads the iterations over the whole timeline: a stride coprime with N. */
int markerIndexFor (int iteration, int markerCount)
{
    return (int) (((juce::int64) iteration * 7919) % markerCount);
}

void finish (benchmark::State& state, MarkerWorld& world, int markerCount)
{
    if (world.project.getMarkerCount() != markerCount)
        state.SkipWithError ("the undo did not restore the marker count");
    state.counters["markers"] = markerCount;
}

/** A new id halfway between two stored markers: appended. */
void BM_MarkerAddNew (benchmark::State& state)
{
    const auto markerCount = static_cast<int> (state.range (0));
    MarkerWorld world (markerCount);
    world.warmUp();
    int iteration = 0;
    for (auto _ : state)
    {
        const auto index = markerIndexFor (iteration++, markerCount);
        state.SetIterationTime (world.timeRequest ("PROJECT_MARKER_ADD",
                                                   markerPayload ("new", index * markerSpacingMs + markerSpacingMs / 2)));
        world.project.undo();
    }
    finish (state, world, markerCount);
}

/** A stored id: the add moves that marker by a quarter of the spacing. */
void BM_MarkerAddExistingId (benchmark::State& state)
{
    const auto markerCount = static_cast<int> (state.range (0));
    MarkerWorld world (markerCount);
    world.warmUp();
    int iteration = 0;
    for (auto _ : state)
    {
        const auto index = markerIndexFor (iteration++, markerCount);
        state.SetIterationTime (world.timeRequest ("PROJECT_MARKER_ADD",
                                                   markerPayload ("m" + juce::String (index),
                                                                  index * markerSpacingMs + markerSpacingMs / 4)));
        world.project.undo();
    }
    finish (state, world, markerCount);
}

/** A new id closer than the minimum spacing to a stored marker: refused. */
void BM_MarkerAddTooClose (benchmark::State& state)
{
    const auto markerCount = static_cast<int> (state.range (0));
    MarkerWorld world (markerCount);
    world.warmUp();
    int iteration = 0;
    for (auto _ : state)
    {
        const auto index = markerIndexFor (iteration++, markerCount);
        state.SetIterationTime (world.timeRequest ("PROJECT_MARKER_ADD",
                                                   markerPayload ("new", index * markerSpacingMs + minMarkerSpacingMs / 2)));
        world.project.undo();
    }
    finish (state, world, markerCount);
}

/** The first add after a load, which also reads the loaded markers into the
    look-up structures; each iteration loads the project anew, untimed. */
void BM_MarkerAddFirstAfterLoad (benchmark::State& state)
{
    const auto markerCount = static_cast<int> (state.range (0));
    auto world = std::make_unique<MarkerWorld> (markerCount);
    const auto loaded = world->project.getTree().createCopy();
    for (auto _ : state)
    {
        world->project.loadProjectTree (loaded, {});
        state.SetIterationTime (world->timeRequest ("PROJECT_MARKER_ADD", markerPayload ("new", markerSpacingMs / 2)));
    }
    if (world->project.getMarkerCount() != markerCount + 1)
        state.SkipWithError ("the add did not store the marker");
    state.counters["markers"] = markerCount;
}

void sizes (benchmark::internal::Benchmark* benchmark)
{
    for (int markers : { 1000, 10000, 30000 })
        benchmark->Arg (markers);
    benchmark->UseManualTime()->Unit (benchmark::kMicrosecond);
}

BENCHMARK (BM_MarkerAddNew)->Apply (sizes);
BENCHMARK (BM_MarkerAddExistingId)->Apply (sizes);
BENCHMARK (BM_MarkerAddTooClose)->Apply (sizes);
BENCHMARK (BM_MarkerAddFirstAfterLoad)->Apply (sizes);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
