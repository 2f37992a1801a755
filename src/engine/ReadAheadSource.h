#pragma once

#include "engine/LoopWindow.h"
#include "engine/SilenceReportingSource.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorvalen
{
class ReadAheadScheduler;
class ReadAheadSignal;

/** The thread that positions read-ahead sources (retarget, park, cursor
    requests, wake-ups): the message thread, or, while a Scope lives on it,
    the one thread that renders an offline arrangement, which owns that
    arrangement's clips meanwhile. */
struct PositioningThread
{
    static bool isCurrent() noexcept;

    class Scope
    {
    public:
        Scope() noexcept;
        ~Scope();

    private:
        bool previous;
        JUCE_DECLARE_NON_COPYABLE (Scope)
    };
};

/** Buffers a file-rate timeline source ahead of the audio thread, converted to
    the device rate: the read-ahead of one clip (or the preview).

    Three threads share it, each with its own part:
    - message: retarget (what to buffer), cursor requests (where to play),
      gain, and the prime wait;
    - read-ahead (the ReadAheadScheduler's slices, one at a time): renders the
      upstream source chunk by chunk into a ring of device-rate samples
      addressed by timeline position (position modulo the ring size);
    - audio: copies the block at its cursor out of the ring, or outputs
      silence and counts a starvation. It never locks, allocates or waits.

    Invalidation: every retarget starts a new generation. Whatever the ring
    holds is stamped with the generation it was rendered under, and a block
    plays only what carries the generation current when the block began; a
    chunk whose render overlapped a retarget is dropped. So nothing buffered
    before a retarget is ever played after it: a parameter change reaches the
    very next block that plays anything. A retarget may instead keep a few
    samples from its position on: the audio thread plays what the ring holds
    there while the new generation's first chunk renders (a warped clip's
    stretcher takes longer than a block to start again), and the change is
    heard that many samples later rather than after a gap.

    Positions are device-rate samples on the timeline (the master clock's
    unit); the upstream counts file-rate samples from the same origin. The
    upstream is not owned, is prepared here once, and from then on is rendered
    only by the read-ahead thread.

    The clock's loop: a generation that starts before the loop end renders
    the loop start right after the loop end, again and again, so the ring
    and the cursor run on in one line through every wrap while the clock
    jumps back; a block that crosses the loop end plays the end and then the
    start without a miss. A cursor request "at the clock" made before a wrap
    and taken after it lands one loop length on, where that line holds the
    clock's position. The owner of the loop retargets after changing it. */
class ReadAheadSource final : public juce::PositionableAudioSource,
                              public SilenceReportingSource
{
public:
    /** Device-rate samples buffered ahead of the audio thread's cursor. */
    static constexpr int readAheadSamples = 8192;
    /** What one read-ahead slice renders at most. */
    static constexpr int chunkSamples = 1024;
    /** What the first slice after a retarget (or after the audio thread ran
        past the buffered audio) renders at most: the audio thread's next
        block wants audio at once, and a small chunk lands sooner. */
    static constexpr int firstChunkSamples = 256;
    /** The most one prime wait asks for, and its longest wait. */
    static constexpr int maxPrimeWantSamples = 7168;
    static constexpr int maxPrimeWaitMs = 250;
    /** The most a retarget keeps of what was buffered. */
    static constexpr int maxKeepSamples = 4096;

    /** Where the audio thread learns the timeline position of its block: the
        position is read at the start of every block (a cursor request "at the
        clock" aligns to it); the block count, when given, tells a device
        block's first call from the later pieces of the same block (the graph
        splits automated blocks), so requests are taken at block starts only.
        Without it every call starts a block. Neither is owned. */
    struct PlayClock
    {
        const std::atomic<int64_t>* positionSamples = nullptr;
        const std::atomic<int64_t>* blockCount = nullptr;
        /** The loop the clock wraps at, when it has one (not owned). */
        const LoopWindow* loop = nullptr;
        /** The samples the graph that renders the source has rendered so far,
            read at the start of every call: the graph passes over a source in
            blocks where it cannot sound, and a call that finds more samples
            rendered than followed the source's previous call moves the cursor
            on by the difference, as passing the blocks silently would have. */
        const std::atomic<int64_t>* graphSamples = nullptr;
        /** Bumped with the source's own count at every starved call: the
            clock tells a starved block by it (not owned). */
        std::atomic<uint64_t>* sharedStarvations = nullptr;
    };

    /** Thread: message. Prepares the upstream at the file rate. Pass the
        device rate the graph runs at (a later prepareToPlay with another rate
        starts over); one not above 0 counts as the file rate. The first
        generation buffers from position 0. */
    ReadAheadSource (juce::PositionableAudioSource& upstream, int numChannels, double fileRateHz,
                     double deviceRateHz, PlayClock clock);
    ~ReadAheadSource() override;

    //==============================================================================
    // Thread: message.

    /** Discards everything buffered and buffers again from the position
        (negative counts as 0), waking the scheduler that fills this source.
        Call it after every change of what the upstream renders, and on
        every seek.

        keepSamples (clamped to 0..maxKeepSamples) keeps what is already
        buffered from the position to that many samples on, as far as it is
        buffered: blocks that read there while the cursor runs on without a
        jump play it, and the new audio starts after it. Only for a change
        that leaves positions where they were (a tempo or pitch change, not a
        seek): the kept audio is the old rendering of the same place. Another
        retarget before the read-ahead started this one keeps no more than
        this one did. */
    void retarget (int64_t positionSamples, int keepSamples = 0);
    /** Lets go of the buffers: the source plays silence (and counts as
        primed) from the position on until the next retarget, which takes
        buffers again. The read-ahead thread hands them back to a pool shared
        by every source at its next slice, once no block can read them; a
        source that will not sound for a while (a clip far from the playhead)
        then holds no ring. */
    void park (int64_t positionSamples);
    /** At the start of the next block the cursor moves to the position. A
        position behind what this generation has already played is silent
        until the next retarget: the ring has let go of it. */
    void requestCursor (int64_t positionSamples);
    /** At the start of the next block the cursor moves to that block's clock
        position: a source switched on during playback lines up with the
        others however long its priming took. */
    void requestCursorAtClock();
    /** Clamped to 0..4 (not finite: 0). A change while the source sounds
        ramps over the next block from the previous block's gain; the first
        block it sounds in starts at its gain. */
    void setGain (float gain);
    /** Where the upstream can sound, in its own (file-rate) samples; true
        when that changed. getSoundingSpan gives it at the device rate. */
    bool setSoundingFileSpan (SoundingSpan fileSpan);
    SoundingSpan getSoundingSpan() const override;

    /** Waits until the current generation holds wantSamples (clamped to
        0..maxPrimeWantSamples) from where the audio thread will read (the
        retarget position, or how far it has played since), or up to the
        upstream's end, for at most timeoutMs (clamped to 0..maxPrimeWaitMs).
        True when filled. Only one thread waits on a source (the message
        thread, or for an offline arrangement's clips the thread that renders
        them); the read-ahead thread signals after every chunk. */
    bool waitUntilPrimed (int wantSamples, int timeoutMs);

    /** The scheduler's addSource and removeSource set them: the scheduler
        that fills this source and the signal that tells it this source may
        need filling; null: none. */
    void setScheduler (ReadAheadScheduler* fillingScheduler, const ReadAheadSignal* signal) noexcept
    {
        scheduler = fillingScheduler;
        fillSignal.store (signal, std::memory_order_release);
    }
    const ReadAheadSignal* getFillSignal() const noexcept { return fillSignal.load (std::memory_order_relaxed); }
    /** The scheduler that fills this source; null: none. */
    ReadAheadScheduler* getScheduler() const noexcept { return scheduler; }

    //==============================================================================
    // Thread: read-ahead.

    /** What a slice can do for the source now. */
    struct FillNeed
    {
        enum class State
        {
            /** Nothing until the source raises its signal (a retarget, a park,
                or a block that reads on): parked, ended, or full. */
            idle,
            /** Nothing now, maybe at the next slice: a block of an older
                generation still reads the ring, or a retarget is under way. */
            waiting,
            /** A chunk can be rendered now. */
            fillable
        };
        State state = State::idle;
        /** When fillable: samples buffered ahead of the audio thread's
            cursor. The scheduler fills the source with the smallest lead first. */
        int64_t leadSamples = 0;
    };
    FillNeed getFillNeed();
    /** Renders one chunk into the ring; false when there was nothing to do. */
    bool fillChunk();

    //==============================================================================
    // Thread: audio.

    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;
    /** A parked source's block is silent: its cursor moves on, nothing is
        written and the ring is not touched. */
    bool renderUnlessSilent (const juce::AudioSourceChannelInfo& info) override;
    /** Moves the cursor on and releases what lies behind it, so the
        read-ahead fills from there, without reading the ring or counting a
        starvation: the graph calls it in the blocks just before the source
        sounds. A parked source passes silently. */
    void passUnheard (int numSamples) noexcept override;

    //==============================================================================
    // juce::PositionableAudioSource. Thread: message.

    /** Stores the device rate; a changed rate retargets at the same time and
        realigns the cursor to the clock (which keeps its time across the
        change). No callback runs meanwhile; the read-ahead thread may. */
    void prepareToPlay (int samplesPerBlockExpected, double sampleRateHz) override;
    /** The upstream stays prepared: the read-ahead thread may still render it
        until the owner has taken this source off the scheduler. */
    void releaseResources() override {}
    /** A cursor request. */
    void setNextReadPosition (juce::int64 positionSamples) override { requestCursor (positionSamples); }
    /** Where the audio thread's next block reads; after a loop wrap, in the
        ring's line (loop lengths past the clock). Thread: any. */
    juce::int64 getNextReadPosition() const override { return cursorPosition.load (std::memory_order_relaxed); }
    /** The upstream's length at the device rate. */
    juce::int64 getTotalLength() const override;
    bool isLooping() const override { return false; }

    //==============================================================================
    // Thread: any.

    /** The rate the ring holds, as last prepared. */
    double getDeviceRateHz() const noexcept { return deviceRateHz.load (std::memory_order_relaxed); }
    /** Blocks (or pieces of one) that found part of their audio missing. */
    uint64_t getStarvationCount() const noexcept { return starvations.load (std::memory_order_relaxed); }
    /** Blocks (or pieces of one) that played buffered audio. */
    uint64_t getSoundingBlockCount() const noexcept { return soundingBlocks.load (std::memory_order_relaxed); }
    int getNumChannels() const noexcept { return numChannels; }

    /** The ring and the staging buffer of a source that is not parked, taken
        from a pool the sources share (see park). */
    struct Buffers;

private:
    /** What a generation may keep of what older ones buffered (see the .cpp). */
    struct Kept
    {
        int64_t fromSamples = 0;
        int64_t untilSamples = 0;  // none when not above fromSamples
        uint64_t oldestGeneration = 0;
    };

    // Thread: message, or device start and stop.
    void startGeneration (int64_t positionSamples, int keepSamples, bool parks);
    /** What the given generation keeps, as published for it; nothing when
        the words already belong to a later one. Thread: read-ahead, audio. */
    std::optional<Kept> keptFor (uint64_t forGeneration) const noexcept;
    void postCursorRequest (int64_t request);
    /** The lowest position the audio thread may still read in the generation
        of the given published word, from what the reader published. */
    int64_t readableFrom (uint64_t fillWord) const noexcept;

    // Thread: read-ahead.
    bool beginGenerationIfDue();
    void startFillAt (int64_t positionSamples);
    void seekUpstream (int64_t positionSamples);
    void renderInto (int64_t positionSamples, int numSamples);
    int maxChunkSamples() const noexcept;
    bool hasUpstreamEndedAt (int64_t positionSamples) const;
    /** The timeline position a ring position renders (they differ past the loop end). */
    int64_t timelineAt (int64_t positionSamples) const noexcept;
    /** The first ring position after this one where the timeline jumps back. */
    int64_t nextWrapAfter (int64_t positionSamples) const noexcept;
    void publishEnd();

    // Thread: audio.
    /** Catches up with blocks the graph passed the source over in, then
        takes a pending cursor request when this call starts a device block. */
    void beginCall (int numSamples) noexcept;
    void catchUpSkippedBlocks (int numSamples) noexcept;
    /** The current generation is parked: it plays silence. */
    bool isParkedNow() const noexcept;
    /** What a block of a parked generation does: the cursor moves on. */
    void passSilently (int numSamples) noexcept;
    void takeCursorRequest (int64_t clockPositionSamples) noexcept;
    /** [from, to) of the block that older audio the current generation keeps
        can fill, while the read-ahead has not published this generation yet. */
    std::pair<int64_t, int64_t> keptRun (uint64_t current, uint64_t end, bool& ended) const noexcept;

    juce::PositionableAudioSource& upstream;
    const int numChannels;
    const double fileRateHz;
    const PlayClock clock;

    ReadAheadScheduler* scheduler = nullptr;  // message thread only
    // Set on the message thread, raised from the message and audio threads.
    std::atomic<const ReadAheadSignal*> fillSignal { nullptr };

    // Written by the message thread (device rate: while no callback runs).
    std::atomic<double> deviceRateHz;
    std::atomic<uint64_t> generation { 1 };
    std::atomic<int64_t> fillStartPosition { 0 };
    std::atomic<int64_t> requestedCursor { 0 };  // or the "at the clock" mark (see the .cpp)
    std::atomic<uint32_t> cursorRequestSerial { 0 };
    std::atomic<float> targetGain { 1.0f };
    // What the generation in the tag keeps (see the packing in the .cpp).
    std::atomic<uint64_t> keptFromWord { 0 };
    std::atomic<uint64_t> keptSpanWord { 0 };
    // Whether the generation in the tag is parked (position 1) or not.
    std::atomic<uint64_t> parkedWord;
    // Message thread only: what the last retarget kept, and whether it parked.
    int64_t lastKeptUntil = 0;
    uint64_t lastKeptDepth = 0;
    bool lastParked = false;
    SoundingSpan soundingFileSpan;

    // Published by the read-ahead thread: the current fill, each word tagged
    // with its generation (see the packing in the .cpp).
    std::atomic<uint64_t> beginWord { 0 };
    std::atomic<uint64_t> endWord { 0 };
    juce::WaitableEvent chunkFilled;

    // Published by the audio thread: the generation its block holds (0 between
    // blocks), the lowest position it may still read in that generation, and
    // its cursor.
    std::atomic<uint64_t> heldGeneration { 0 };
    std::atomic<uint64_t> floorWord { 0 };
    std::atomic<int64_t> cursorPosition { 0 };
    std::atomic<uint64_t> starvations { 0 };
    std::atomic<uint64_t> soundingBlocks { 0 };

    // The ring: read by the audio thread below the published end, written by
    // the read-ahead thread only at or beyond it. Owned by the read-ahead
    // thread (null while parked), published before the end that covers it.
    std::unique_ptr<Buffers> buffers;
    std::atomic<Buffers*> publishedBuffers { nullptr };
    const int ringCapacity;
    const int64_t ringMask;

    // Read-ahead thread only.
    std::vector<juce::LagrangeInterpolator> resamplers;
    double resamplerPhase = 1.0;  // mirrors the interpolators' sub-sample position
    double speedRatio = 1.0;      // file samples per device sample
    bool copiesWithoutResampling = true;
    bool upstreamSeekPending = true;
    int64_t upstreamTimeline = 0;  // the timeline position the upstream renders next
    LoopWindow::Span unrolledLoop;  // this generation's loop; none: the timeline runs straight
    uint64_t fillGeneration = 0;
    int64_t fillBegin = 0;
    int64_t writePosition = 0;
    bool upstreamEnded = false;
    bool awaitedAtOnce = true;  // the next chunk is the first of a fill: keep it small

    // Audio thread only.
    int64_t cursor = 0;
    int64_t lastCallEnd = -1;  // the cursor after the last call
    int64_t lastBlockCount = -1;
    uint32_t seenCursorSerial = 0;
    int64_t graphSamplesFollowing = -1;  // the graph's count after the last call; -1 before the first
    uint64_t floorGeneration = 0;
    int64_t floorPosition = 0;
    float lastGain = 1.0f;
    bool gainSounded = false;  // a block has sounded: lastGain is what it ended on

    JUCE_DECLARE_NON_COPYABLE (ReadAheadSource)
};

} // namespace quorvalen
