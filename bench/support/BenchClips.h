#pragma once

// An engine with a clip player pulled from the benchmark, as ClipWorld does in
// the tests: the clips' read-ahead runs on a thread of the benchmark's own
// (the same scheduler the engine runs), so its CPU time can be read; the
// engine's own read-ahead thread has no clips and idles.

#include "BenchAudio.h"
#include "core/ThreadJoins.h"
#include "engine/AudioEngine.h"
#include "engine/ReadAheadScheduler.h"
#include "engine/WarpMode.h"
#include "engine/clips/ClipPlayer.h"
#include "support/TemporaryFolder.h"

#include <juce_events/juce_events.h>

#include <pthread.h>
#include <ctime>
#include <optional>
#include <utility>

namespace quorvalen::bench
{

/** Tempo ratios of warped clips, taken in turn: slower and faster than the file. */
constexpr double warpTempoRatios[] = { 0.5, 0.8, 1.25, 2.0, 0.75, 1.1, 0.9, 1.5 };

class BenchClipWorld
{
public:
    static constexpr double deviceRateHz = 48000.0;
    static constexpr int blockSamples = 256;

    /** Opens the clips' files with the engine's factory, or with the one given. */
    explicit BenchClipWorld (AudioReaderFactory readerFactory = {}) : openReader (std::move (readerFactory))
    {
        engine.initialiseGraph();
        engine.getOutputSource().prepareToPlay (blockSamples, deviceRateHz);
        readAheadThread.startThread();
    }

    ~BenchClipWorld()
    {
        engine.getPlaybackActivity().transportRunning = false;
        engine.getOutputSource().releaseResources();
        stopAndJoin (readAheadThread, "bench");
        folder.deleteRecursively();
    }

    /** A source WAV of the bench signal at the rate, made once per world;
        an empty file when it could not be written. */
    juce::File source (double seconds, double fileRateHz)
    {
        const auto file = folder.getChildFile ("source" + juce::String ((int) fileRateHz) + ".wav");
        if (! file.existsAsFile() && ! writeSourceWav (file, seconds, fileRateHz))
            return {};
        return file;
    }

    /** Clip i on track i % 8, its in-point i x 100 ms into the file; warped
        clips take warpTempoRatios in turn. False when a clip was refused. */
    bool addClips (const juce::File& file, int count, std::optional<WarpMode> warp)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto id = clipId (i);
            if (! clips.addClip ("t" + juce::String (i % 8), id, file, 0.0, 100.0 * i, 0.0, 0.1f))
                return false;
            if (warp.has_value()
                && ! clips.setClipWarp (id, true, juce::String (warpModeName (*warp)),
                                        warpTempoRatios[(size_t) i % std::size (warpTempoRatios)], std::nullopt,
                                        std::nullopt))
                return false;
        }
        return true;
    }

    static juce::String clipId (int index) { return "c" + juce::String (index); }

    /** As the transport starts: clips just switched to warp get their stretchers first. */
    void play()
    {
        clips.awaitWarpBuilds (10000);
        engine.getMasterClock().samplePosition = 0;
        engine.getPlaybackActivity().transportRunning = true;
    }

    /** One device block of the engine's output, on the calling thread. */
    void renderBlock()
    {
        block.clear();
        engine.getOutputSource().getNextAudioBlock (juce::AudioSourceChannelInfo (&block, 0, blockSamples));
    }

    /** CPU seconds the clips' read-ahead thread has run. */
    double readAheadCpuSeconds() const
    {
        clockid_t clock {};
        timespec now {};
        if (pthread_getcpuclockid ((pthread_t) readAheadThread.getThreadId(), &clock) != 0
            || clock_gettime (clock, &now) != 0)
            return 0.0;
        return (double) now.tv_sec + (double) now.tv_nsec * 1.0e-9;
    }

    /** Frees what the clips' changes retired (the engine's reclaim timer, here). */
    void reclaim()
    {
        engine.reclaimRetiredState();
        scheduler.collect();
    }

    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    juce::File folder = test::makeTemporaryFolder ("quorvalen-clip-bench-");
    AudioEngine engine;
    juce::TimeSliceThread readAheadThread { "bench-readahead" };
    ReadAheadScheduler scheduler { readAheadThread };  // destroyed before its thread
    JoiningThreadPool pool { 1 };  // warp mode changes build their stretchers here
    const AudioReaderFactory openReader;
    ClipPlayer clips { engine.getGraph(), engine.getMasterClock(), engine.getPlaybackActivity(), scheduler, pool,
                       engine.getFormatManager(), [this] (const juce::File& file)
                       { return openReader ? openReader (file) : engine.createReaderFor (file); } };
    juce::AudioBuffer<float> block { 2, blockSamples };
};

} // namespace quorvalen::bench
