#pragma once

#include "engine/ArrangementGraph.h"
#include "engine/AudioReaderFactory.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "engine/ReadAheadScheduler.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace quorvalen
{
class ClipPlayer;

/** An arrangement that plays to no device: an arrangement graph, master
    clock, read-ahead threads and clip player of its own, pulled block by
    block by an offline render at a fixed block size and rate. The project
    sync writes a document into it as it writes the live engine
    (buildOfflineArrangement), so it sounds as the live graph would. It
    shares nothing with the live engine but the reader factory and format
    list it opens files with and the pool its warp stretchers build on.

    A render waits on its clips' read-ahead, and a warped clip's stretcher
    costs far more than the rest of the graph: the clips are dealt out over
    a few read-ahead threads (the costliest first) when the render starts, so
    their stretchers run side by side. Each clip is still filled by one
    thread only, so what it renders does not change with the number of
    threads. Only the clips near the block being rendered hold buffers and
    are waited for: a clip starts buffering a little before it sounds and
    gives its buffers back once the render has passed it, so a render of
    tens of thousands of clips costs what sounds at each moment.

    Thread: made, written and started on the message thread; then one thread
    at a time renders it (renderNextBlock) while nothing else touches it;
    destroyed on the message thread. */
class OfflineArrangement
{
public:
    /** How long one wait for the clips' read-ahead lasts before a block
        looks at its stop flag again. */
    static constexpr int readAheadPollMs = 20;
    /** A block that waits longer than this for its clips is logged, once
        per arrangement. */
    static constexpr int slowReadAheadLogMs = 5000;
    /** The most read-ahead threads it runs; fewer on a machine with fewer
        cores than this plus one for the render. */
    static constexpr int maxReadAheadThreads = 4;

    /** Prepared at once (the rate above 0): clips added afterwards are read
        ahead at this rate. The pool, formats and factory must outlive it.
        readAheadThreads above 0 sets how many read-ahead threads it runs
        (at most maxReadAheadThreads); otherwise the machine's cores decide. */
    OfflineArrangement (int blockSizeSamples, double sampleRateHz, juce::ThreadPool& warpBuilds,
                        juce::AudioFormatManager& formats, AudioReaderFactory createReader, int readAheadThreads = 0);
    /** Removes every clip, then stops the read-ahead threads and frees what they retired. */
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
    /** Why what was rendered so far holds a gap where a clip should sound:
        a file its clip could not open when it came to read it (gone, or no
        descriptor left), as "Could not open source for clip " + id + ": "
        + why. Empty while every read found its file. Thread: the rendering
        one; lock-free until a file fails. */
    juce::String describeUnreadSource() const;
    int getBlockSizeSamples() const noexcept { return blockSize; }
    int getNumReadAheadThreads() const noexcept { return (int) readAhead.size(); }
    double getSampleRateHz() const noexcept { return sampleRate; }

    /** Waits (at most warpBudgetMs) for the stretchers of warped clips and
        the audio of clips' scratch patterns (ClipPlayer::awaitWarpBuilds),
        puts the clock and every clip at the position (samples at the
        render's rate) and starts the transport; the first call deals the
        clips out over the read-ahead threads and starts them. False when
        one of those was not in time or could not be made: that clip stays
        silent, and a render that must not miss audio does not go ahead.
        Thread: message. */
    bool startAt (int64_t positionSamples, int warpBudgetMs);

    /** Renders the next block (at most the block size) once the read-ahead
        of every clip on an audible track that sounds in it holds it,
        however long that takes: an offline render
        has no deadline, and a block rendered without a clip would be a
        silent gap in the file. The wait looks at `stop` every
        readAheadPollMs and ends when it turns true: false then, nothing
        rendered. A block that waited past slowReadAheadLogMs is logged, the
        first one only. Silence before startAt. Thread: the render's. */
    bool renderNextBlock (const juce::AudioSourceChannelInfo& region, const std::atomic<bool>& stop);
    /** The same, with the wait asking `stopRequested` instead of a flag. */
    bool renderNextBlock (const juce::AudioSourceChannelInfo& region, const std::function<bool()>& stopRequested);

private:
    /** A read-ahead thread and the scheduler it runs; the scheduler leaves
        the thread before the thread goes. */
    struct ReadAheadThread
    {
        explicit ReadAheadThread (const juce::String& name) : thread (name) {}
        juce::TimeSliceThread thread;
        ReadAheadScheduler scheduler { thread };
    };

    /** Thread: message. */
    void startReadAhead();

    const int blockSize;
    const double sampleRate;
    PlaybackActivity activity;
    std::unique_ptr<juce::AudioPlayHead> playHead;  // outlives the chains that read it
    ArrangementGraph arrangement { activity };
    MasterClockSource clock { activity, &arrangement.getBusGraph() };
    // The first is the clip player's; none runs before startAt, so a clip
    // can move to another one without a slice filling it on the way.
    std::vector<std::unique_ptr<ReadAheadThread>> readAhead;
    bool readAheadStarted = false;
    bool slowReadAheadLogged = false;  // the render's thread only
    std::unique_ptr<ClipPlayer> clips;

    JUCE_DECLARE_NON_COPYABLE (OfflineArrangement)
};

} // namespace quorvalen
