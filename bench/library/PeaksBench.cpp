// Waveform peaks of a ten-minute stereo 48 kHz 16-bit WAV at the timeline's
// 500 peaks per second: computing them from the file, and answering from the
// peaks cache once they are stored.
//
// BM_PeaksCompute reads the whole file through computeWaveformPeaks; beside it
// BM_FfmpegDecodeReference has ffmpeg decode the same file to nothing, as a
// child process, for a reference point of what reading the file can cost.
// Both report "xRealTime": seconds of audio per second of wall time. The file
// has just been written, so both read it from the page cache.
//
// On a hit: BM_PeaksCacheLoad reads the stored ".peaks" entry;
// BM_PeaksRequestCacheHit asks requestWaveformPeaks and waits for the
// "WAVEFORM_READY" its pool job sends; BM_WaveformRequestCacheHit sends a
// "WAVEFORM_REQUEST" for a clip through the backend's dispatcher and waits for
// the same answer. The replies are serialised as the bridge would before
// sending, and the log is not open.

#include "core/BridgeServer.h"
#include "core/ExternalProgram.h"
#include "core/Replies.h"
#include "core/ThreadJoins.h"
#include "library/PeaksCache.h"
#include "library/PeaksRequestRegistry.h"
#include "library/PeaksRequests.h"
#include "library/WaveformPeaks.h"
#include "project/ProjectIds.h"
#include "support/BenchAudio.h"
#include "support/BenchServices.h"
#include "support/BenchTiming.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <benchmark/benchmark.h>

#include <chrono>

namespace quorvalen::bench
{
namespace
{
constexpr int timelinePeaksPerSecond = 500;
constexpr int answerTimeoutMs = 30000;

using Clock = std::chrono::steady_clock;

juce::AudioFormatManager& basicFormats()
{
    static juce::AudioFormatManager formats;
    if (formats.getNumKnownFormats() == 0)
        formats.registerBasicFormats();
    return formats;
}

/** The source's peaks, computed once for the benchmarks that store them. */
const WaveformPeaks& sourcePeaks()
{
    static const WaveformPeaks peaks = computeWaveformPeaks (BenchSources::get().wav(), basicFormats(), timelinePeaksPerSecond);
    return peaks;
}

/** Serialises what it is asked to broadcast, as the bridge does before
    sending, and wakes the bench thread. Jobs broadcast from the pool. */
struct SignallingReplies : Replies
{
    void broadcast (const juce::String& type, const juce::var& payload) override
    {
        bytes += serialiseEnvelope (type, payload).size();
        lastType = type;
        answered.signal();
    }

    /** The type of the next answer, or an empty string when none came in time. */
    juce::String waitForAnswer()
    {
        return answered.wait (answerTimeoutMs) ? lastType : juce::String();
    }

    juce::WaitableEvent answered;
    juce::String lastType;
    size_t bytes = 0;
};

void BM_PeaksCompute (benchmark::State& state)
{
    const auto source = BenchSources::get().wav();
    if (source == juce::File())
    {
        state.SkipWithError ("the source WAV could not be written");
        return;
    }

    double wallSeconds = 0.0;
    int peakCount = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const auto peaks = computeWaveformPeaks (source, basicFormats(), timelinePeaksPerSecond);
        const auto elapsed = secondsSince (start);
        state.SetIterationTime (elapsed);
        wallSeconds += elapsed;
        peakCount = peaks.getPeakCount();
        benchmark::DoNotOptimize (peaks.values.data());
    }
    if (peakCount == 0)
        state.SkipWithError ("no peaks computed");
    state.counters["xRealTime"] = timesRealTime (sourceSeconds * (double) state.iterations(), wallSeconds);
    state.counters["peaks"] = peakCount;
}

void BM_FfmpegDecodeReference (benchmark::State& state)
{
    const auto ffmpeg = findProgram ("ffmpeg");
    if (ffmpeg == juce::File())
    {
        state.SkipWithError ("reference skipped: ffmpeg is not installed (scripts/setup --bench installs it)");
        return;
    }
    const auto source = BenchSources::get().wav();
    if (source == juce::File())
    {
        state.SkipWithError ("the source WAV could not be written");
        return;
    }

    double wallSeconds = 0.0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        const auto run = runProgram ({ ffmpeg.getFullPathName(), "-v", "quiet", "-i", source.getFullPathName(), "-f", "f32le",
                                       "-y", "/dev/null" },
                                     600000);
        const auto elapsed = secondsSince (start);
        if (! run.succeeded())
        {
            state.SkipWithError (("ffmpeg failed (exit " + juce::String (run.exitCode) + ")").toRawUTF8());
            break;
        }
        state.SetIterationTime (elapsed);
        wallSeconds += elapsed;
    }
    state.counters["xRealTime"] = timesRealTime (sourceSeconds * (double) state.iterations(), wallSeconds);
}

void BM_PeaksCacheLoad (benchmark::State& state)
{
    const auto source = BenchSources::get().wav();
    PeaksCache cache { BenchSources::get().getFolder().getChildFile ("peaks-load") };
    if (source == juce::File() || ! cache.store (source, sourcePeaks()))
    {
        state.SkipWithError ("the peaks entry could not be stored");
        return;
    }

    for (auto _ : state)
    {
        const auto peaks = cache.load (source, timelinePeaksPerSecond);
        if (peaks.isEmpty())
        {
            state.SkipWithError ("the stored entry was not found");
            break;
        }
        benchmark::DoNotOptimize (peaks.values.data());
    }
    state.counters["entryMB"] = (double) cache.cacheFileFor (source, timelinePeaksPerSecond).getSize() / 1.0e6;
}

void BM_PeaksRequestCacheHit (benchmark::State& state)
{
    const auto source = BenchSources::get().wav();
    SignallingReplies replies;
    PeaksCache cache { BenchSources::get().getFolder().getChildFile ("peaks-request") };
    PeaksRequestRegistry registry;
    JoiningThreadPool pool { 1 };  // ends its jobs before what they reach goes
    if (source == juce::File() || ! cache.store (source, sourcePeaks()))
    {
        state.SkipWithError ("the peaks entry could not be stored");
        return;
    }
    const PeaksJobOwners owners { basicFormats(), cache, registry, replies, pool };

    int request = 0;
    for (auto _ : state)
    {
        const auto start = Clock::now();
        requestWaveformPeaks ({ PeaksWaiterKind::clip, "clip-" + juce::String (request++) }, source, timelinePeaksPerSecond,
                              owners);
        const auto answer = replies.waitForAnswer();
        state.SetIterationTime (secondsSince (start));
        if (answer != "WAVEFORM_READY")
        {
            state.SkipWithError (answer.isEmpty() ? "no answer in time" : "the request failed");
            break;
        }
    }
}

/** A project of one clip over the whole source, loaded as from a file. */
juce::ValueTree oneClipProject (const juce::File& source)
{
    juce::ValueTree root (ProjectIds::PROJECT);
    root.setProperty (ProjectIds::name, "Bench", nullptr);
    juce::ValueTree library (ProjectIds::LIBRARY);
    juce::ValueTree item (ProjectIds::ITEM);
    item.setProperty (ProjectIds::id, "item", nullptr);
    item.setProperty (ProjectIds::filePath, source.getFullPathName(), nullptr);
    item.setProperty (ProjectIds::kind, "sample", nullptr);
    item.setProperty (ProjectIds::name, source.getFileName(), nullptr);
    item.setProperty (ProjectIds::durationMs, sourceSeconds * 1000.0, nullptr);
    item.setProperty (ProjectIds::sampleRate, sourceRateHz, nullptr);
    item.setProperty (ProjectIds::channelCount, sourceChannels, nullptr);
    library.appendChild (item, nullptr);
    root.appendChild (library, nullptr);
    root.appendChild (juce::ValueTree (ProjectIds::MARKERS), nullptr);

    juce::ValueTree track (ProjectIds::TRACK);
    track.setProperty (ProjectIds::id, "track", nullptr);
    track.setProperty (ProjectIds::name, "Track", nullptr);
    juce::ValueTree clip (ProjectIds::CLIP);
    clip.setProperty (ProjectIds::id, "clip", nullptr);
    clip.setProperty (ProjectIds::libraryItemId, "item", nullptr);
    clip.setProperty (ProjectIds::offsetMs, 0.0, nullptr);
    clip.setProperty (ProjectIds::inMs, 0.0, nullptr);
    clip.setProperty (ProjectIds::durationMs, sourceSeconds * 1000.0, nullptr);
    track.appendChild (clip, nullptr);
    root.appendChild (track, nullptr);
    return root;
}

void BM_WaveformRequestCacheHit (benchmark::State& state)
{
    const auto source = BenchSources::get().wav();
    SignallingReplies replies;
    BenchServices backend { "quorvalen-peaks-bench-" };
    if (source == juce::File() || ! backend.peaksCache.store (source, sourcePeaks()))
    {
        state.SkipWithError ("the peaks entry could not be stored");
        return;
    }
    backend.project.loadProjectTree (oneClipProject (source), {});

    auto* payload = new juce::DynamicObject();
    payload->setProperty ("clipId", "clip");
    const juce::var request (payload);

    for (auto _ : state)
    {
        const auto start = Clock::now();
        backend.dispatch ("WAVEFORM_REQUEST", request, replies);
        const auto answer = replies.waitForAnswer();
        state.SetIterationTime (secondsSince (start));
        if (answer != "WAVEFORM_READY")
        {
            state.SkipWithError (answer.isEmpty() ? "no answer in time" : "the request failed");
            break;
        }
    }
}

BENCHMARK (BM_PeaksCompute)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_FfmpegDecodeReference)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (BM_PeaksCacheLoad)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_PeaksRequestCacheHit)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_WaveformRequestCacheHit)->UseManualTime()->Unit (benchmark::kMillisecond);

} // namespace
} // namespace quorvalen::bench

BENCHMARK_MAIN();
