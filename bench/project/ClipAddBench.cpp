// Message-thread cost of one "CLIP_ADD" against the size of the project, taken
// the request's whole road: the dispatcher's undo hooks, the handler (track
// look-up, library look-up, playback-file choice, opening the clip in the
// engine, the CLIP node through the undo manager, the dirty comparison the
// listener runs for each write), the answer and "EDIT_UNDO_STATE", serialised
// as the bridge would send them.
//
// Size: N tracks x 200 clips, 8 library items per track (BenchProjects.h),
// N = 8 and 64. The clip goes on the last track and plays the last track's
// first item, so every look-up walks the whole document. The document's other
// clips are not opened in the engine (thousands of open files): the engine
// side is one new clip in any case. The request asks for no waveform and its
// item has a tempo, so no pool job competes with the timed thread; the
// project tempo is seeded once, before timing. Each iteration's undo and the
// engine clip's removal are not timed.

#include "core/BridgeServer.h"
#include "core/Replies.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectState.h"
#include "support/BenchAudio.h"
#include "support/BenchProjects.h"
#include "support/BenchServices.h"

#include <benchmark/benchmark.h>

#include <chrono>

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
    }
    size_t bytes = 0;
};

struct ClipAddWorld
{
    explicit ClipAddWorld (int trackCount)
        : lastTrack ("track-" + juce::String (trackCount - 1)), item ("item-" + juce::String (trackCount - 1) + "-0")
    {
        backend.engine.initialiseGraph();
        backend.engine.getOutputSource().prepareToPlay (256, 48000.0);
        project.loadProjectTree (projectOfSize (trackCount).getTree().createCopy(), benchFolder().folder.getFullPathName());
        // The shared project's item files are empty; this one must play.
        ok = writeSourceWav (juce::File (project.getLibraryItemFilePath (item)), 2.0);
        project.setOnDirtyChanged ([this] (bool dirty, ProjectState::DirtyReason)
                                   { replies.broadcast ("PROJECT_DIRTY", juce::var (dirty)); });
        // The first clip seeds the project tempo: leave that out of the timing.
        timeAdd ("seed", lastTrack);
        takeBack ("seed");
    }

    ~ClipAddWorld() { backend.engine.getOutputSource().releaseResources(); }

    juce::var payload (const juce::String& clipId, const juce::String& trackId) const
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("trackId", trackId);
        object->setProperty ("clipId", clipId);
        object->setProperty ("libraryItemId", item);
        object->setProperty ("positionMs", 1000.0);
        object->setProperty ("requestWaveform", false);
        return juce::var (object);
    }

    /** Wall time of one request through the backend's own routes and dispatcher. */
    double timeAdd (const juce::String& clipId, const juce::String& trackId)
    {
        const auto request = payload (clipId, trackId);
        const auto start = std::chrono::steady_clock::now();
        backend.dispatch ("CLIP_ADD", request, replies);
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    void takeBack (const juce::String& clipId)
    {
        ok = ok && project.findClip (clipId).isValid() && backend.clipPlayer.hasClip (clipId);
        project.undo();
        backend.clipPlayer.removeClip (clipId);
        // One block lets the graph let go of the removed clip, so its reader
        // (an open file) is freed rather than piling up over the run.
        juce::AudioBuffer<float> block (2, 256);
        backend.engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, 256));
        backend.clipPlayer.collectRetired();
    }

    SerialisingReplies replies;
    BenchServices backend { "quorvalen-clip-add-bench-" };
    ProjectState& project = backend.project;
    const juce::String lastTrack, item;
    bool ok = false;
};

void finish (benchmark::State& state, const ClipAddWorld& world)
{
    if (! world.ok)
        state.SkipWithError ("a clip was not added to the document and the engine");
    state.counters["clips"] = static_cast<double> (state.range (0) * clipsPerTrack);
}

/** A clip on the last existing track. */
void BM_ClipAdd (benchmark::State& state)
{
    ClipAddWorld world (static_cast<int> (state.range (0)));
    for (auto _ : state)
    {
        state.SetIterationTime (world.timeAdd ("bench-clip", world.lastTrack));
        world.takeBack ("bench-clip");
    }
    finish (state, world);
}

/** A clip on a track the request makes. */
void BM_ClipAddOnNewTrack (benchmark::State& state)
{
    ClipAddWorld world (static_cast<int> (state.range (0)));
    for (auto _ : state)
    {
        state.SetIterationTime (world.timeAdd ("bench-clip", "bench-track"));
        world.takeBack ("bench-clip");
    }
    if (world.project.hasTrack ("bench-track"))
        state.SkipWithError ("the undo left the new track");
    finish (state, world);
}

void sizes (benchmark::internal::Benchmark* benchmark)
{
    for (int tracks : { 8, 64 })
        benchmark->Arg (tracks);
    benchmark->UseManualTime()->Unit (benchmark::kMicrosecond);
}

BENCHMARK (BM_ClipAdd)->Apply (sizes);
BENCHMARK (BM_ClipAddOnNewTrack)->Apply (sizes);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
