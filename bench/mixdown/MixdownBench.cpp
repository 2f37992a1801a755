// How fast a mixdown renders a 16-track, 5-minute project, against real time
// and against two general-purpose mixers given the same sources: `sox -m`
// and ffmpeg's amix filter, each run once as a child process writing a
// 24-bit WAV at 48 kHz, as the mixdown does here.
//
// The project: 16 tracks, each one 5-minute stereo 48 kHz clip from a WAV of
// its own (tones and noise, different per file); tone, leveler, saturation
// and punch on several tracks, reverb and delay sends on others, 4 clips
// warped (tempo ratio 1.1; rhythmic, tonal and complex), master glue on.
// The arrangement and snapshot are built as MIXDOWN_START builds them, the
// stretchers awaited; then the job (runMixdownJob, on a thread of its own as
// on the pool) is timed from its start to the finished file. Loudness off
// (one pass) and normalise (two passes, via a 32-bit float intermediate).
//
// Reported: the mixdown's seconds and × real time (300 s of audio over the
// wall seconds), the same for each reference program present (measured once
// per run and skipped when the program is missing), and how many times
// faster the mixdown is than each (a value below 1 means slower).

#include "core/ExternalProgram.h"
#include "core/JobFlags.h"
#include "engine/OfflineArrangement.h"
#include "engine/clips/ClipPlayer.h"
#include "mixdown/MixdownJob.h"
#include "mixdown/RenderPass.h"
#include "project/MixdownSnapshotBuilder.h"
#include "project/ProjectEngineSync.h"
#include "support/BenchLibraryItems.h"
#include "support/BenchAudio.h"
#include "support/BenchServices.h"
#include "support/TemporaryFolder.h"
#include "support/BenchTiming.h"
#include "support/ResidentMemory.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <cmath>
#include <optional>
#include <thread>

namespace quorvalen::bench
{
namespace
{
using Clock = std::chrono::steady_clock;

constexpr int trackCount = 16;
constexpr double rateHz = 48000.0;
constexpr double projectSeconds = 300.0;
constexpr int channels = 2;
constexpr int outputBits = 24;
constexpr int referenceTimeoutMs = 30 * 60 * 1000;
constexpr int warpBudgetMs = 60000;

/** Two tones and a little noise, pitched, swelling and seeded by the index,
    so no two sources (nor their sum) are alike. */
bool writeVariedSource (const juce::File& file, int index)
{
    SwellingTones tones;
    tones.leftHz = 110.0 * std::pow (2.0, index / 7.0);
    tones.rightHz = tones.leftHz * 1.5 + 3.0 * index;
    tones.swellHz = 0.05 + 0.03 * index;
    tones.swellPhase = index;
    tones.leftLevel = 0.5;
    tones.noiseLevel = 0.06;
    tones.noiseSeed = 101 + index;
    return writeTonesWav (file, projectSeconds, rateHz, tones);
}

/** How long a reference program took, or why it was not timed. */
struct ReferenceRun
{
    std::optional<double> seconds;
    juce::String problem;
};

ReferenceRun timeProgram (const juce::StringArray& arguments, const juce::File& output)
{
    output.deleteFile();
    const auto start = Clock::now();
    const auto run = runProgram (arguments, referenceTimeoutMs);
    const auto seconds = secondsSince (start);
    if (! run.succeeded() || ! output.existsAsFile())
        return { std::nullopt, arguments[0] + " failed: " + run.output.substring (0, 200) };
    output.deleteFile();
    return { seconds, {} };
}

/** The run's sources and the reference programs' times, each made on first
    use; the folder is removed at exit. */
class MixdownSources
{
public:
    static MixdownSources& get()
    {
        static MixdownSources instance;
        return instance;
    }

    const juce::File& getFolder() const noexcept { return folder; }

    /** The 16 WAVs, or an empty array when one could not be written. */
    const juce::Array<juce::File>& files()
    {
        if (! filesMade)
        {
            filesMade = true;
            for (int i = 0; i < trackCount; ++i)
            {
                const auto file = folder.getChildFile ("source-" + juce::String (i + 1) + ".wav");
                if (! writeVariedSource (file, i))
                {
                    sources.clear();
                    break;
                }
                sources.add (file);
            }
        }
        return sources;
    }

    const ReferenceRun& ffmpeg()
    {
        if (! ffmpegRun)
            ffmpegRun = timeFfmpeg();
        return *ffmpegRun;
    }

    const ReferenceRun& sox()
    {
        if (! soxRun)
            soxRun = timeSox();
        return *soxRun;
    }

private:
    MixdownSources() = default;
    ~MixdownSources() { folder.deleteRecursively(); }

    ReferenceRun timeFfmpeg()
    {
        const auto program = findProgram ("ffmpeg");
        if (program == juce::File())
            return { std::nullopt, "ffmpeg is not installed" };
        const auto output = folder.getChildFile ("ffmpeg-mix.wav");
        juce::StringArray arguments { program.getFullPathName(), "-nostdin", "-loglevel", "error", "-y" };
        for (const auto& file : files())
            arguments.addArray ({ "-i", file.getFullPathName() });
        arguments.addArray ({ "-filter_complex", "amix=inputs=" + juce::String (trackCount) + ":normalize=0",
                              "-c:a", "pcm_s24le", output.getFullPathName() });
        return timeProgram (arguments, output);
    }

    ReferenceRun timeSox()
    {
        const auto program = findProgram ("sox");
        if (program == juce::File())
            return { std::nullopt, "sox is not installed" };
        const auto output = folder.getChildFile ("sox-mix.wav");
        juce::StringArray arguments { program.getFullPathName(), "-m" };
        for (const auto& file : files())
            arguments.add (file.getFullPathName());
        arguments.addArray ({ "-b", juce::String (outputBits), output.getFullPathName() });
        return timeProgram (arguments, output);
    }

    juce::File folder = test::makeTemporaryFolder ("quorvalen-mixdown-bench-");
    juce::Array<juce::File> sources;
    bool filesMade = false;
    std::optional<ReferenceRun> ffmpegRun, soxRun;
};

/** Keeps only the job's last message: its progress is not what is measured,
    but a failure has to be told from a finished file. */
class LastReply : public Replies
{
public:
    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        lastType = type;
        lastPayload = payload.clone();
    }

    juce::String describe()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lastType + " " + juce::JSON::toString (lastPayload, true);
    }

    bool finished()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lastType == "MIXDOWN_DONE";
    }

private:
    std::mutex mutex;
    juce::String lastType;
    juce::var lastPayload;
};

const char* const warpModes[] = { "rhythmic", "tonal", "complex", "rhythmic" };

/** Sets a track's effects by its index: every track gets some, so the
    graph's per-track work is all in use somewhere. */
bool addTrackEffects (ProjectState& project, const juce::String& trackId, int index)
{
    bool ok = project.setTrackGain (trackId, 0.35f) && project.setTrackPan (trackId, ((float) (index % 4) - 1.5f) * 0.3f);
    switch (index % 4)
    {
        case 0: ok = ok && project.setTrackTone (trackId, 3.0f, -2.0f, 4.0f, 0.2f); break;
        case 1: ok = ok && project.setTrackLeveler (trackId, 0.6f); break;
        case 2: ok = ok && project.setTrackSaturation (trackId, 0.5f, 0.7f); break;
        default: ok = ok && project.setTrackPunch (trackId, 0.5f); break;
    }
    if (index % 3 == 0)
        ok = ok && project.setTrackSends (trackId, 0.3f, 0.2f);
    return ok;
}

/** The project on the sources; false when a setter refused. */
bool fillProject (ProjectState& project, const juce::Array<juce::File>& files)
{
    project.setBpm (120.0);
    project.setTargetSampleRate ((int) rateHz);
    bool ok = project.setMixGlueAmount (0.5f) && project.setReverbParameters (0.6f, 0.5f, 0.5f, 0.35f)
              && project.setDelayParameters ("1/8", 0.4f, 0.5f, 0.3f);
    for (int t = 0; t < trackCount && ok; ++t)
    {
        const auto trackId = "track-" + juce::String (t);
        const auto itemId = "item-" + juce::String (t);
        const auto clipId = "clip-" + juce::String (t);
        const auto& file = files.getReference (t);
        ok = project.upsertLibraryItem (sourceItem (itemId, file, projectSeconds * 1000.0, (int) rateHz, channels))
             && project.addTrack (trackId, t % 12)
             && project.addClip (trackId, clipId, itemId, 0.0, projectSeconds * 1000.0, 0.0, t % 12)
             && addTrackEffects (project, trackId, t);
        if (ok && t % 4 == 1)
            ok = project.setClipWarp (clipId, true, juce::String (warpModes[t / 4]), 1.1, false, {}, {}, {});
    }
    project.clearUndoHistory();
    return ok;
}

/** The request MIXDOWN_START would validate for a 24-bit WAV of the whole project. */
MixdownRequest makeRequest (const juce::File& output, const MixdownSnapshot& snapshot, bool normalise)
{
    MixdownRequest request;
    request.outputPath = output.getFullPathName();
    request.sampleRate = (int) rateHz;
    request.format = MixdownFormat::wav;
    request.bitDepth = outputBits;
    request.loudnessMode = normalise ? LoudnessMode::normalize : LoudnessMode::off;
    request.targetLufs = -14.0;
    request.ceilingDbtp = -1.0;
    request.lengthMs = renderLengthToLastClip (snapshot);
    return request;
}

void reportReference (benchmark::State& state, const char* name, const ReferenceRun& run, double mixdownSeconds)
{
    if (! run.seconds)
        return;
    const auto name_ = juce::String (name);
    state.counters[(name_ + "_s").toStdString()] = *run.seconds;
    state.counters[(name_ + "_x_real_time").toStdString()] = projectSeconds / *run.seconds;
    state.counters[("times_faster_than_" + name_).toStdString()] = *run.seconds / mixdownSeconds;
}

void BM_MixdownSixteenTracksFiveMinutes (benchmark::State& state)
{
    const bool normalise = state.range (0) != 0;
    const auto& files = MixdownSources::get().files();
    if (files.size() != trackCount)
    {
        state.SkipWithError ("the source files could not be written");
        return;
    }

    BenchServices owners ("quorvalen-mixdown-bench-owners-");
    owners.engine.initialiseGraph();
    owners.engine.getOutputSource().prepareToPlay (256, rateHz);
    if (! fillProject (owners.project, files))
    {
        state.SkipWithError ("the project refused a setting");
        return;
    }
    const auto output = MixdownSources::get().getFolder().getChildFile ("mix.wav");

    double mixdownSeconds = 0.0, prepareSeconds = 0.0;
    for (auto _ : state)
    {
        // As MIXDOWN_START prepares the job, on the message thread.
        const auto prepareStart = Clock::now();
        const auto& clips = owners.services.clips;
        auto snapshot = buildMixdownSnapshot (owners.project, { clips.getBrakeDefaultSeconds(), clips.getBrakeDefaultCurve(),
                                                                clips.getBackspinDefaultSeconds(), clips.getBackspinDefaultSpeed(),
                                                                clips.getBackspinDefaultCurve() });
        snapshot.sampleRate = (int) rateHz;
        const auto request = makeRequest (output, snapshot, normalise);
        auto arrangement = buildOfflineArrangement (owners.services, renderBlockSamples, rateHz);
        const bool stretchersIn = arrangement->getClips().awaitWarpBuilds (warpBudgetMs);
        const bool started = arrangement->startAt (0, 0);
        prepareSeconds = secondsSince (prepareStart);
        if (! stretchersIn || ! started)
        {
            state.SkipWithError ("the warped clips' stretchers were not built in time");
            break;
        }

        LastReply replies;
        JobFlags flags;
        flags.running = true;
        const auto start = Clock::now();
        const auto intermediateList = MixdownSources::get().getFolder().getChildFile ("mixdown-intermediates.json");
        std::thread job ([&] { runMixdownJob (*arrangement, snapshot, request, findProgram ("lame"), intermediateList, replies, flags); });
        job.join();
        mixdownSeconds = secondsSince (start);
        if (! replies.finished() || ! output.existsAsFile())
        {
            state.SkipWithError (("the mixdown failed: " + replies.describe()).toRawUTF8());
            break;
        }
        output.deleteFile();
    }

    state.counters["prepare_s"] = prepareSeconds;
    state.counters["mixdown_s"] = mixdownSeconds;
    state.counters["x_real_time"] = projectSeconds / mixdownSeconds;
    reportReference (state, "ffmpeg", MixdownSources::get().ffmpeg(), mixdownSeconds);
    reportReference (state, "sox", MixdownSources::get().sox(), mixdownSeconds);
    juce::String skipped;
    for (const auto* run : { &MixdownSources::get().ffmpeg(), &MixdownSources::get().sox() })
        if (run->problem.isNotEmpty())
            skipped << run->problem << "; ";
    if (skipped.isNotEmpty())
        state.SetLabel (("reference skipped: " + skipped).toStdString());

    owners.pool.removeAllJobs (true, 10000);
    owners.engine.getOutputSource().releaseResources();
}

BENCHMARK (BM_MixdownSixteenTracksFiveMinutes)
    ->ArgName ("normalise")
    ->Arg (0)
    ->Arg (1)
    ->Iterations (1)
    ->UseRealTime()
    ->Unit (benchmark::kSecond);

//==============================================================================
// Mixing down big projects: 64 tracks of short clips over 8 shared 2-second
// files, a clip every `spacingMs` on each track, 0.9 of that long. The same
// stretch of each (its first `seconds`) is rendered, so the dense layouts'
// speed reads beside the 1 600-clip project's in the same run; and the
// resident memory the render adds over the loaded project, at its highest.

constexpr int bigTracks = 64;
constexpr int bigSharedFiles = 8;

bool fillBigProject (ProjectState& project, const juce::File& folder, int clipCount, double spacingMs)
{
    project.setTargetSampleRate ((int) rateHz);
    bool ok = true;
    for (int i = 0; i < bigSharedFiles && ok; ++i)
    {
        const auto file = folder.getChildFile ("big-item-" + juce::String (i) + ".wav");
        ok = (file.existsAsFile() || writeSourceWav (file, 2.0, rateHz))
             && project.upsertLibraryItem (sourceItem ("item-" + juce::String (i), file, 2000.0, (int) rateHz, channels));
    }
    const int clipsPerTrack = clipCount / bigTracks;
    for (int t = 0; t < bigTracks && ok; ++t)
    {
        const auto trackId = "track-" + juce::String (t);
        ok = project.addTrack (trackId, t % 12);
        for (int c = 0; c < clipsPerTrack && ok; ++c)
            ok = project.addClip (trackId, "clip-" + juce::String (t) + "-" + juce::String (c),
                                  "item-" + juce::String ((t + c) % bigSharedFiles), c * spacingMs, 0.9 * spacingMs, 0.0, 0);
    }
    project.clearUndoHistory();
    return ok;
}

struct BigMixdown
{
    double seconds = 0.0;     // the job's, start to finished file
    int64_t rssPeakGrown = 0;  // bytes over the loaded project
    bool finished = false;
};

BigMixdown mixDownBigProject (int clipCount, double spacingMs, double renderSeconds)
{
    BenchServices owners ("quorvalen-mixdown-big-bench-");
    owners.engine.initialiseGraph();
    owners.engine.getOutputSource().prepareToPlay (256, rateHz);
    BigMixdown result;
    if (! fillBigProject (owners.project, MixdownSources::get().getFolder(), clipCount, spacingMs))
        return result;
    rebuildEngineFromProject (owners.services);
    while (isEngineRebuildInProgress())
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    owners.engine.reclaimRetiredState();
    ::malloc_trim (0);

    const auto& clips = owners.services.clips;
    auto snapshot = buildMixdownSnapshot (owners.project, { clips.getBrakeDefaultSeconds(), clips.getBrakeDefaultCurve(),
                                                            clips.getBackspinDefaultSeconds(), clips.getBackspinDefaultSpeed(),
                                                            clips.getBackspinDefaultCurve() });
    snapshot.sampleRate = (int) rateHz;
    const auto output = MixdownSources::get().getFolder().getChildFile ("big-mix.wav");
    auto request = makeRequest (output, snapshot, false);
    request.lengthMs = renderSeconds * 1000.0;

    const auto rssLoaded = residentBytes();
    auto arrangement = buildOfflineArrangement (owners.services, renderBlockSamples, rateHz);
    if (! arrangement->startAt (0, 0))
        return result;

    LastReply replies;
    JobFlags flags;
    flags.running = true;
    std::atomic<bool> done { false };
    const auto start = Clock::now();
    std::thread job ([&]
    {
        runMixdownJob (*arrangement, snapshot, request, findProgram ("lame"),
                       MixdownSources::get().getFolder().getChildFile ("mixdown-intermediates.json"), replies, flags);
        done = true;
    });
    while (! done)
    {
        result.rssPeakGrown = std::max (result.rssPeakGrown, residentBytes() - rssLoaded);
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    job.join();
    result.seconds = secondsSince (start);
    result.finished = replies.finished() && output.existsAsFile();
    output.deleteFile();
    arrangement.reset();
    owners.clipPlayer.removeClips (collectClipIds (owners.project));
    owners.pool.removeAllJobs (true, 10000);
    owners.engine.getOutputSource().releaseResources();
    return result;
}

/** The first `seconds` of the 1 600-clip project (a clip a second), the
    dense layout (12 800 clips, one every 400 ms) and 40 000 clips (one every
    400 ms, 625 on each track), one after the other: each one's × real time
    and resident growth, and the dense layouts' speed over the reference's. */
void BM_MixdownBigProjects (benchmark::State& state)
{
    const double seconds = (double) state.range (0);
    struct Layout
    {
        const char* name;
        int clips;
        double spacingMs;
    };
    const Layout layouts[] = { { "reference1600", 1600, 1000.0 }, { "dense12800", 12800, 400.0 }, { "clips40000", 40000, 400.0 } };
    std::map<std::string, BigMixdown> measured;
    for (auto _ : state)
        for (const auto& layout : layouts)
            measured[layout.name] = mixDownBigProject (layout.clips, layout.spacingMs, seconds);

    for (const auto& [name, m] : measured)
    {
        if (! m.finished)
            state.SkipWithError ((name + ": the mixdown failed").c_str());
        state.counters[name + "_s"] = m.seconds;
        state.counters[name + "_x_real_time"] = seconds / m.seconds;
        state.counters[name + "_rssPeakGrownMB"] = (double) m.rssPeakGrown / (1024.0 * 1024.0);
    }
    state.counters["dense12800_speed_vs_reference"] = measured["reference1600"].seconds / measured["dense12800"].seconds;
    state.counters["clips40000_speed_vs_reference"] = measured["reference1600"].seconds / measured["clips40000"].seconds;
}

BENCHMARK (BM_MixdownBigProjects)
    ->ArgName ("seconds")
    ->Arg (20)
    ->Iterations (1)
    ->UseRealTime()
    ->Unit (benchmark::kSecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
