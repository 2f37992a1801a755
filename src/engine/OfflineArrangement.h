#pragma once

#include "engine/ArrangementGraph.h"
#include "engine/AudioReaderFactory.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "engine/ReadAheadScheduler.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <memory>

namespace quorvalen
{
class ClipPlayer;

/** An arrangement that plays to no device: an arrangement graph, master
    clock, read-ahead thread and clip player of its own, pulled block by
    block by an offline render at a fixed block size and rate. The project
    sync writes a document into it as it writes the live engine
    (buildOfflineArrangement), so it sounds as the live graph would. It
    shares nothing with the live engine but the reader factory and format
    list it opens files with and the pool its warp stretchers build on.

    Thread: made, written and started on the message thread; then one thread
    at a time renders it (renderNextBlock) while nothing else touches it;
    destroyed on the message thread. */
class OfflineArrangement
{
public:
    /** How long a block waits for its clips' read-ahead before it renders
        without what is still missing. */
    static constexpr int readAheadWaitMs = 5000;

    /** Prepared at once (the rate above 0): clips added afterwards are read
        ahead at this rate. The pool, formats and factory must outlive it. */
    OfflineArrangement (int blockSizeSamples, double sampleRateHz, juce::ThreadPool& warpBuilds,
                        juce::AudioFormatManager& formats, AudioReaderFactory createReader);
    /** Removes every clip, then stops the read-ahead thread and frees what it retired. */
    ~OfflineArrangement();

    ArrangementGraph& getGraph() noexcept { return arrangement; }
    /** The mix glue, and the position the render has reached. */
    MasterClockSource& getMasterClock() noexcept { return clock; }
    ClipPlayer& getClips() noexcept { return *clips; }
    /** Whether the render's transport runs, for a play head over this arrangement. */
    const PlaybackActivity& getActivity() const noexcept { return activity; }
    /** Hands the play head to the graph's plugin chains and keeps it until
        the arrangement and its chains are gone. Thread: message, before startAt. */
    void attachPlayHead (std::unique_ptr<juce::AudioPlayHead> head);
    int getBlockSizeSamples() const noexcept { return blockSize; }
    double getSampleRateHz() const noexcept { return sampleRate; }

    /** Waits (at most warpBudgetMs) for the stretchers of warped clips, puts
        the clock and every clip at the position (samples at the render's
        rate) and starts the transport. False when a stretcher was not in
        time: that clip stays silent. Thread: message. */
    bool startAt (int64_t positionSamples, int warpBudgetMs);

    /** Renders the next block (at most the block size) once every audible clip's read-ahead holds it, waiting
        up to readAheadWaitMs. False when some clip was not ready in time:
        the block is rendered anyway, that clip's missing part silent.
        Silence before startAt. Thread: the render's. */
    bool renderNextBlock (const juce::AudioSourceChannelInfo& region);

private:
    const int blockSize;
    const double sampleRate;
    PlaybackActivity activity;
    std::unique_ptr<juce::AudioPlayHead> playHead;  // outlives the chains that read it
    ArrangementGraph arrangement { activity };
    MasterClockSource clock { activity, &arrangement.getBusGraph() };
    juce::TimeSliceThread readAheadThread { "quorvalen-offline-readahead" };
    ReadAheadScheduler readAheadScheduler { readAheadThread };  // destroyed before its thread
    std::unique_ptr<ClipPlayer> clips;

    JUCE_DECLARE_NON_COPYABLE (OfflineArrangement)
};

} // namespace quorvalen
