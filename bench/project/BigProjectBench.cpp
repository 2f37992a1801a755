// Opening a big project: the time of handing a loaded document of 64 tracks
// to the engine (rebuildEngineFromProject, as after "PROJECT_LOAD", until its
// last slice; and the part of it within the call itself), the memory it keeps (resident set grown by the rebuild,
// and per clip, once what the rebuild retired is reclaimed), the audio-file descriptors the process holds once it is
// done, and the clips the engine could not add.
//
// Size: 1 600, 3 200 or 12 800 clips (64 tracks, one clip a second on each,
// 900 ms long), playing 8 shared WAV files or one file each (distinct: short
// mono files, so 12 800 of them stay a few hundred MB on disk). One rebuild
// per case: on a slow build a big one takes tens of seconds.

#include "engine/clips/ClipPlayer.h"
#include "project/ProjectEngineSync.h"
#include "support/BenchAudio.h"
#include "support/BenchServices.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace quorvalen::bench
{
namespace
{
constexpr int tracks = 64;
constexpr int sharedFiles = 8;

int64_t residentBytes()
{
    long totalPages = 0, residentPages = 0;
    if (auto* statm = std::fopen ("/proc/self/statm", "r"))
    {
        if (std::fscanf (statm, "%ld %ld", &totalPages, &residentPages) != 2)
            residentPages = 0;
        std::fclose (statm);
    }
    return (int64_t) residentPages * (int64_t) ::sysconf (_SC_PAGESIZE);
}

/** Descriptors open on files inside the folder. */
int descriptorsInto (const juce::File& folder)
{
    int count = 0;
    for (const auto& entry : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFiles, false))
        if (entry.getLinkedTarget().isAChildOf (folder))
            ++count;
    return count;
}

/** Written once for every distinct-file case, removed at exit. */
struct DistinctFileFolder
{
    DistinctFileFolder() { folder.createDirectory(); }
    ~DistinctFileFolder() { folder.deleteRecursively(); }

    const juce::File folder = juce::File::createTempFile ("quorvalen-big-project-files");
    juce::Array<juce::File> files;
};

/** A short mono WAV per clip. */
const juce::Array<juce::File>& distinctFiles (int count)
{
    static DistinctFileFolder written;
    const auto& folder = written.folder;
    auto& files = written.files;
    juce::AudioBuffer<float> tone (1, 12000);
    for (int i = 0; i < tone.getNumSamples(); ++i)
        tone.setSample (0, i, 0.25f * std::sin ((float) i * 0.03f));
    juce::WavAudioFormat wav;
    while (files.size() < count)
    {
        const auto file = folder.getChildFile ("clip-" + juce::String (files.size()) + ".wav");
        std::unique_ptr<juce::AudioFormatWriter> writer (
            wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 16, {}, 0));
        writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples());
        files.add (file);
    }
    return files;
}

void BM_OpenBigProject (benchmark::State& state)
{
    const auto clipCount = (int) state.range (0);
    const bool distinct = state.range (1) != 0;
    const int clipsPerTrack = clipCount / tracks;

    BenchServices owners ("quorvalen-big-project-bench-");
    owners.engine.initialiseGraph();
    owners.engine.getOutputSource().prepareToPlay (256, 48000.0);
    auto& project = owners.project;
    const auto itemFolder = distinct ? distinctFiles (clipCount).getFirst().getParentDirectory() : owners.folder;
    const int itemCount = distinct ? clipCount : sharedFiles;
    for (int i = 0; i < itemCount; ++i)
    {
        const auto itemId = "item-" + juce::String (i);
        auto file = distinct ? distinctFiles (clipCount)[i] : owners.folder.getChildFile (itemId + ".wav");
        if (! distinct)
            writeSourceWav (file, 2.0, 48000.0);
        project.upsertLibraryItem (itemId, file.getFullPathName(), file.getFileName(), distinct ? 250.0 : 2000.0, 48000,
                                   distinct ? 1 : 2, {}, {}, "source", {}, {}, {}, -1, -1, -1, {});
    }
    for (int t = 0; t < tracks; ++t)
    {
        const auto trackId = "track-" + juce::String (t);
        project.addTrack (trackId, t % 12);
        for (int c = 0; c < clipsPerTrack; ++c)
        {
            const int item = distinct ? t * clipsPerTrack + c : (t + c) % sharedFiles;
            project.addClip (trackId, "clip-" + juce::String (t) + "-" + juce::String (c), "item-" + juce::String (item),
                             c * 1000.0, distinct ? 200.0 : 900.0, 0.0, 0);
        }
    }
    project.clearUndoHistory();
    project.markClean();

    double openMs = 0.0, firstSliceMs = 0.0;
    int64_t grownBytes = 0;
    for (auto _ : state)
    {
        const auto before = residentBytes();
        const auto start = std::chrono::steady_clock::now();
        rebuildEngineFromProject (owners.services);
        firstSliceMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        // The rest of the clips go in slices from the message loop's timer.
        while (isEngineRebuildInProgress())
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        openMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        // What the clips hold, not what the rebuild left to reclaim: the
        // backend's reclaim timer frees the retired snapshots soon after.
        // What the read-ahead fills after the rebuild counts too.
        juce::Thread::sleep (500);
        owners.engine.reclaimRetiredState();
        owners.clipPlayer.collectRetired();
        ::malloc_trim (0);
        grownBytes = residentBytes() - before;
    }

    state.counters["clips"] = clipCount;
    state.counters["files"] = itemCount;
    state.counters["openMs"] = openMs;
    state.counters["firstCallMs"] = firstSliceMs;
    state.counters["rssGrownMB"] = (double) grownBytes / (1024.0 * 1024.0);
    state.counters["rssPerClipKB"] = (double) grownBytes / 1024.0 / clipCount;
    state.counters["audioFileDescriptors"] = descriptorsInto (itemFolder);
    state.counters["clipsNotAdded"] = clipCount - (double) owners.clipPlayer.getNumClips();

    for (const auto& clipId : collectClipIds (project))
        owners.clipPlayer.removeClip (clipId);
    owners.pool.removeAllJobs (true, 10000);
    owners.engine.getOutputSource().releaseResources();
}

BENCHMARK (BM_OpenBigProject)
    ->ArgNames ({ "clips", "distinctFiles" })
    ->Args ({ 1600, 0 })
    ->Args ({ 3200, 0 })
    ->Args ({ 12800, 0 })
    ->Args ({ 1600, 1 })
    ->Args ({ 3200, 1 })
    ->Args ({ 12800, 1 })
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
