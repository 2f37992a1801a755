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

#include "core/Replies.h"
#include "engine/clips/ClipPlayer.h"
#include "project/ProjectEngineSync.h"
#include "support/BenchLibraryItems.h"
#include "support/Json.h"
#include "support/BenchAudio.h"
#include "support/BenchServices.h"
#include "support/ResidentMemory.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quorvalen::bench
{
namespace
{
constexpr int tracks = 64;
constexpr int sharedFiles = 8;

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

/** Runs the message loop until the rebuild's last slice: the clips after the
    first go in slices at the loop's passes. */
void awaitRebuild()
{
    while (isEngineRebuildInProgress())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
}

/** Fills the project with 64 tracks of clips; returns the folder their files are in. */
juce::File fillBigProject (BenchServices& owners, int clipCount, bool distinct, double spacingMs = 1000.0)
{
    const int clipsPerTrack = clipCount / tracks;
    auto& project = owners.project;
    const auto itemFolder = distinct ? distinctFiles (clipCount).getFirst().getParentDirectory() : owners.folder;
    const int itemCount = distinct ? clipCount : sharedFiles;
    for (int i = 0; i < itemCount; ++i)
    {
        const auto itemId = "item-" + juce::String (i);
        auto file = distinct ? distinctFiles (clipCount)[i] : owners.folder.getChildFile (itemId + ".wav");
        if (! distinct)
            writeSourceWav (file, 2.0, 48000.0);
        project.upsertLibraryItem (sourceItem (itemId, file, distinct ? 250.0 : 2000.0, 48000, distinct ? 1 : 2));
    }
    for (int t = 0; t < tracks; ++t)
    {
        const auto trackId = "track-" + juce::String (t);
        project.addTrack (trackId, t % 12);
        for (int c = 0; c < clipsPerTrack; ++c)
        {
            const int item = distinct ? t * clipsPerTrack + c : (t + c) % sharedFiles;
            project.addClip (trackId, "clip-" + juce::String (t) + "-" + juce::String (c), "item-" + juce::String (item),
                             c * spacingMs, distinct ? 200.0 : 0.9 * spacingMs, 0.0, 0);
        }
    }
    project.clearUndoHistory();
    project.markClean();
    return itemFolder;
}

void BM_OpenBigProject (benchmark::State& state)
{
    const auto clipCount = (int) state.range (0);
    const bool distinct = state.range (1) != 0;

    BenchServices owners ("quorvalen-big-project-bench-");
    owners.engine.initialiseGraph();
    owners.engine.getOutputSource().prepareToPlay (256, 48000.0);
    auto& project = owners.project;
    const auto itemFolder = fillBigProject (owners, clipCount, distinct);
    const int itemCount = distinct ? clipCount : sharedFiles;

    double openMs = 0.0, firstSliceMs = 0.0;
    int64_t grownBytes = 0;
    for (auto _ : state)
    {
        const auto before = residentBytes();
        const auto start = std::chrono::steady_clock::now();
        rebuildEngineFromProject (owners.services);
        firstSliceMs = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
        awaitRebuild();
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

    // Closing the project (another load, an undo that rebuilds): every clip leaves at once.
    const auto closeStart = std::chrono::steady_clock::now();
    owners.clipPlayer.removeClips (collectClipIds (project));
    state.counters["closeMs"] = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - closeStart).count();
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

/** Playing the big project: the time each device block (256 samples at
    48 kHz) takes to render on a thread paced like a device's, as a share of
    the block's duration (median, 99th percentile, worst), over 4 s of play
    from the start while the message loop moves the look-ahead window; and the
    blocks any clip's read-ahead had not filled (a clip entering the window
    misses its first block there, seconds before it sounds). */
void BM_PlayBigProject (benchmark::State& state)
{
    const auto clipCount = (int) state.range (0);
    constexpr int blockSamples = 256;
    constexpr double rateHz = 48000.0;
    constexpr int blocks = (int) (4.0 * rateHz / blockSamples);
    const auto blockDuration = std::chrono::duration<double> (blockSamples / rateHz);

    BenchServices owners ("quorvalen-big-project-play-bench-");
    owners.engine.initialiseGraph();
    auto& output = owners.engine.getOutputSource();
    output.prepareToPlay (blockSamples, rateHz);
    fillBigProject (owners, clipCount, false, (double) state.range (1));
    rebuildEngineFromProject (owners.services);
    awaitRebuild();

    std::vector<double> shares;
    for (auto _ : state)
    {
        owners.clipPlayer.positionAll (0, false);
        owners.clipPlayer.primeClipSources (1000);
        owners.engine.getMasterClock().samplePosition = 0;
        owners.engine.getPlaybackActivity().transportRunning = true;

        std::atomic<bool> done { false };
        shares.clear();
        shares.reserve (blocks);
        std::thread device ([&]
        {
            juce::AudioBuffer<float> block (2, blockSamples);
            auto due = std::chrono::steady_clock::now();
            for (int b = 0; b < blocks; ++b)
            {
                std::this_thread::sleep_until (due);
                const auto start = std::chrono::steady_clock::now();
                block.clear();
                output.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
                shares.push_back ((std::chrono::steady_clock::now() - start) / blockDuration);
                due += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
            }
            done = true;
        });
        while (! done)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        device.join();
        owners.engine.getPlaybackActivity().transportRunning = false;
    }

    std::sort (shares.begin(), shares.end());
    const auto at = [&] (double quantile) { return 100.0 * shares[(size_t) (quantile * (double) (shares.size() - 1))]; };
    uint64_t starved = 0;
    for (const auto& clipId : collectClipIds (owners.project))
        starved += owners.clipPlayer.getClipStarvationCount (clipId);
    state.counters["clips"] = clipCount;
    state.counters["blockMedianPct"] = at (0.5);
    state.counters["blockP99Pct"] = at (0.99);
    state.counters["blockWorstPct"] = at (1.0);
    state.counters["starvedBlocks"] = (double) starved;

    owners.clipPlayer.removeClips (collectClipIds (owners.project));
    owners.pool.removeAllJobs (true, 10000);
    output.releaseResources();
}

BENCHMARK (BM_PlayBigProject)
    ->ArgNames ({ "clips", "spacingMs" })
    ->Args ({ 1600, 1000 })
    ->Args ({ 12800, 1000 })
    ->Args ({ 12800, 400 })
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

/** Answers go nowhere: what is timed is the message thread's work. */
struct DiscardingReplies : Replies
{
    void broadcast (const juce::String&, const juce::var&) override {}
};

/** A project file of `count` bare tracks. */
juce::File bareTracksFile (const juce::File& folder, int count)
{
    std::string text = R"({"schemaVersion": 1, "project": {"$type": "PROJECT", "name": "Tracks", "$children": [)"
                       R"({"$type": "LIBRARY"})";
    for (int i = 0; i < count; ++i)
        text += R"(, {"$type": "TRACK", "id": "t-)" + std::to_string (i) + R"(", "name": "Track )" + std::to_string (i)
                + R"("})";
    text += "]}}";
    const auto file = folder.getChildFile ("tracks-" + juce::String (count) + ".json");
    file.replaceWithData (text.data(), text.size());
    return file;
}

/** CPU ms of the calling thread: on a machine busy with other work the
    message thread's own time says what it costs, the wall time what a user
    waits. */
double threadCpuMs()
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return (double) now.tv_sec * 1000.0 + (double) now.tv_nsec * 1.0e-6;
}

/** Wall and message-thread CPU milliseconds of `work`, stored as `name`Ms and `name`CpuMs. */
template <typename Work>
void timeInto (std::map<std::string, double>& figures, const std::string& name, Work&& work)
{
    const auto cpuStart = threadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    work();
    figures[name + "Ms"] = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    figures[name + "CpuMs"] = threadCpuMs() - cpuStart;
}

/** Each figure per track of the smallest case, the reference its growth is
    read against: the cases run in order, smallest first. */
std::map<std::string, double>& perTrackReference()
{
    static std::map<std::string, double> reference;
    return reference;
}

/** A project of many empty tracks on the message thread: the load
    ("PROJECT_LOAD" through the engine build's last slice), the engine build
    alone (again, as an undo that rebuilds runs it), a "PROJECT_SAVE" after
    it (target: build and save within 2 s at 100 000 tracks), and "TRACK_SOLO"
    on one track, then off, which makes every other track audible again
    (target: the off within 100 ms at 32 000). Each figure is also given per
    track ("...UsPerTrack", microseconds), and that against the 8 000-track
    case of the same run ("...VsSmallest"):
    linear growth keeps it near 1, quadratic growth multiplies it by the
    growth in tracks. */
void BM_ManyEmptyTracks (benchmark::State& state)
{
    const auto trackCount = (int) state.range (0);
    DiscardingReplies replies;  // outlives the pool's jobs
    BenchServices owners ("quorvalen-many-tracks-bench-");
    owners.engine.initialiseGraph();
    owners.engine.getOutputSource().prepareToPlay (256, 48000.0);
    const auto file = bareTracksFile (owners.folder, trackCount);
    const auto savedFile = owners.folder.getChildFile ("saved.json");

    std::map<std::string, double> figures;
    for (auto _ : state)
    {
        timeInto (figures, "load", [&]
        {
            owners.dispatch ("PROJECT_LOAD", test::jsonObject ({ { "filePath", file.getFullPathName() } }), replies);
            // A big file is read on the pool and taken over by the message loop.
            while (owners.services.requestHold.isHolding())
                juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            awaitRebuild();
        });
        // The engine build alone, as the load ran it.
        timeInto (figures, "engineBuild", [&]
        {
            rebuildEngineFromProject (owners.services);
            awaitRebuild();
        });
        timeInto (figures, "save", [&]
        { owners.dispatch ("PROJECT_SAVE", test::jsonObject ({ { "filePath", savedFile.getFullPathName() } }), replies); });
        const auto solo = [&] (bool soloed)
        {
            owners.dispatch ("TRACK_SOLO", test::jsonObject ({ { "trackId", "t-0" }, { "soloed", soloed } }), replies);
        };
        timeInto (figures, "soloOn", [&] { solo (true); });
        timeInto (figures, "soloOff", [&] { solo (false); });
        // The target's pair: the build the load ran and a save after it.
        figures["buildAndSaveMs"] = figures["engineBuildMs"] + figures["saveMs"];
    }

    if (owners.project.getTrackCount() != trackCount || ! owners.clipPlayer.isTrackAudible ("t-1"))
        state.SkipWithError ("the project did not load, or the solo left other tracks silent");
    state.counters["tracks"] = trackCount;
    auto& reference = perTrackReference();
    for (const auto& [name, ms] : figures)
    {
        state.counters[name] = ms;
        const auto perTrack = ms / trackCount;
        // "loadMs" -> "loadUsPerTrack"
        state.counters[name.substr (0, name.size() - 2) + "UsPerTrack"] = 1000.0 * perTrack;
        reference.try_emplace (name, perTrack);
        state.counters[name + "PerTrackVsSmallest"] = perTrack / reference[name];
    }
    owners.pool.removeAllJobs (true, 10000);
    owners.engine.getOutputSource().releaseResources();
}

BENCHMARK (BM_ManyEmptyTracks)
    ->ArgName ("tracks")
    ->Arg (8000)
    ->Arg (16000)
    ->Arg (32000)
    ->Arg (64000)
    ->Arg (100000)
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

/** What one play of a loaded project measured. */
struct PlayMeasure
{
    std::vector<double> shares;  // each block's render time over its duration, sorted
    double meanBlockUs = 0.0;
    uint64_t starvedBlocks = 0;  // blocks in which some clip's read-ahead starved
    int clipsInStretch = 0;      // clips whose whole region lies in the played stretch
    int clipsHeard = 0;          // of those, the ones played block after block without a starvation
    int64_t rssGrownBytes = 0;   // over the loaded project, at the end of the play

    double at (double quantile) const { return 100.0 * shares[(size_t) (quantile * (double) (shares.size() - 1))]; }
};

/** Plays the loaded project from the start for `seconds` on a thread paced
    like a device's (256-sample blocks at 48 kHz) while the message loop
    moves the look-ahead window. */
PlayMeasure playLoadedProject (BenchServices& owners, double seconds, int clipsPerTrack, double spacingMs)
{
    // As fillBigProject lays them out: clip c of track t at c x spacing, 0.9 x spacing long.
    const double clipLengthMs = 0.9 * spacingMs;
    constexpr int blockSamples = 256;
    constexpr double rateHz = 48000.0;
    const int blocks = (int) (seconds * rateHz / blockSamples);
    const auto blockDuration = std::chrono::duration<double> (blockSamples / rateHz);
    auto& output = owners.engine.getOutputSource();
    auto& clock = owners.engine.getMasterClock();

    PlayMeasure measure;
    const auto rssBefore = residentBytes();
    const auto starvedBefore = clock.getStarvedBlockCount();
    owners.clipPlayer.positionAll (0, false);
    owners.clipPlayer.primeClipSources (1000);
    clock.samplePosition = 0;
    owners.engine.getPlaybackActivity().transportRunning = true;

    std::atomic<bool> done { false };
    double totalUs = 0.0;
    measure.shares.reserve ((size_t) blocks);
    std::thread device ([&]
    {
        juce::AudioBuffer<float> block (2, blockSamples);
        auto due = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            std::this_thread::sleep_until (due);
            const auto start = std::chrono::steady_clock::now();
            block.clear();
            output.getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
            const auto took = std::chrono::steady_clock::now() - start;
            totalUs += std::chrono::duration<double, std::micro> (took).count();
            measure.shares.push_back (took / blockDuration);
            due += std::chrono::duration_cast<std::chrono::steady_clock::duration> (blockDuration);
        }
        done = true;
    });
    while (! done)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    device.join();
    measure.rssGrownBytes = residentBytes() - rssBefore;
    owners.engine.getPlaybackActivity().transportRunning = false;

    std::sort (measure.shares.begin(), measure.shares.end());
    measure.meanBlockUs = totalUs / blocks;
    measure.starvedBlocks = clock.getStarvedBlockCount() - starvedBefore;

    // A clip is heard when its read-ahead played audio in as many blocks as
    // its region spans, without a starvation.
    const double playedMs = blocks * blockSamples * 1000.0 / rateHz;
    const auto regionBlocks = (uint64_t) (clipLengthMs / 1000.0 * rateHz / blockSamples);
    for (int t = 0; t < tracks; ++t)
    {
        for (int c = 0; c < clipsPerTrack && c * spacingMs + clipLengthMs < playedMs - 50.0; ++c)
        {
            const auto clipId = "clip-" + juce::String (t) + "-" + juce::String (c);
            ++measure.clipsInStretch;
            if (owners.clipPlayer.getClipSoundingBlockCount (clipId) >= regionBlocks
                && owners.clipPlayer.getClipStarvationCount (clipId) == 0)
                ++measure.clipsHeard;
        }
    }
    return measure;
}

/** Playing the dense layout (64 tracks x 200 clips, a clip every 400 ms on
    each track, over 8 shared files) beside the 1 600-clip project (a clip
    a second) in the same run: each one's block times as a share of the
    block (median, 99th percentile, worst), the mean block time and its ratio
    to the reference's, the starved blocks, the clips heard out of those
    that lie in the played stretch, and the resident memory the play added
    (seconds of play: the argument). */
void BM_PlayDenseBesideReference (benchmark::State& state)
{
    const double seconds = (double) state.range (0);
    struct Layout
    {
        const char* name;
        int clips;
        double spacingMs;
    };
    const Layout layouts[] = { { "reference", 1600, 1000.0 }, { "dense", 12800, 400.0 } };

    std::map<std::string, PlayMeasure> measured;
    for (auto _ : state)
    {
        for (const auto& layout : layouts)
        {
            BenchServices owners ("quorvalen-big-project-dense-bench-");
            owners.engine.initialiseGraph();
            owners.engine.getOutputSource().prepareToPlay (256, 48000.0);
            fillBigProject (owners, layout.clips, false, layout.spacingMs);
            rebuildEngineFromProject (owners.services);
            awaitRebuild();
            owners.engine.reclaimRetiredState();
            ::malloc_trim (0);
            measured[layout.name] = playLoadedProject (owners, seconds, layout.clips / tracks, layout.spacingMs);
            owners.clipPlayer.removeClips (collectClipIds (owners.project));
            owners.pool.removeAllJobs (true, 10000);
            owners.engine.getOutputSource().releaseResources();
        }
    }

    for (const auto& [name, m] : measured)
    {
        state.counters[name + "MedianPct"] = m.at (0.5);
        state.counters[name + "P99Pct"] = m.at (0.99);
        state.counters[name + "WorstPct"] = m.at (1.0);
        state.counters[name + "MeanBlockUs"] = m.meanBlockUs;
        state.counters[name + "StarvedBlocks"] = (double) m.starvedBlocks;
        state.counters[name + "ClipsHeard"] = m.clipsHeard;
        state.counters[name + "ClipsInStretch"] = m.clipsInStretch;
        state.counters[name + "RssGrownMB"] = (double) m.rssGrownBytes / (1024.0 * 1024.0);
    }
    state.counters["meanBlockRatio"] = measured["dense"].meanBlockUs / measured["reference"].meanBlockUs;
    state.counters["medianBlockRatio"] = measured["dense"].at (0.5) / measured["reference"].at (0.5);
}

BENCHMARK (BM_PlayDenseBesideReference)
    ->ArgNames ({ "seconds" })
    ->Arg (10)
    ->Arg (30)
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
