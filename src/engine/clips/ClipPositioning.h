#pragma once

#include "core/CallbackTimer.h"
#include "engine/BusGraph.h"
#include "engine/ReadAheadSource.h"
#include "engine/clips/EngineClips.h"

#include <juce_events/juce_events.h>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvalen
{
class ClipPlayer;
class MasterClockSource;
struct PlaybackActivity;

/** Whether clips waiting for their first warp stretcher (or for the audio
    their scratch pattern replays over) hold a start back. */
enum class StretcherWait
{
    awaited,
    skipped
};

/** Where the clip player's clips buffer from, and what a start waits for: a
    clip's read-ahead is retargeted to where the clip will play next (the
    clock, a seek's target, a scrub's start) or parked there when the clip
    cannot sound near it; a clip switched on at a block boundary is primed
    from the clock first and then lined up with it; a start notes the clips
    it needs and is told, without waiting, whether they are ready.

    The lengths it works with are the player's (ClipPlayer::primeBudgetMs,
    startWindowMs, lookAheadSeconds, the seek settle's): they are the
    transport's contract with the player.

    Thread: message, except where a function says otherwise. */
class ClipPositioning
{
public:
    /** The clips are the player's; it reads their tracks' audibility and the
        stop defaults through `player`. Everything must outlive this. */
    ClipPositioning (const ClipPlayer& player, const EngineClips& clips, MasterClockSource& clock,
                     PlaybackActivity& activity);
    ~ClipPositioning();

    bool isGateOpen() const noexcept;
    /** The clock position in device samples. */
    int64_t clockPosition() const noexcept;

    //==============================================================================
    // One clip.

    /** Hands the clip's read-ahead where the clip can sound (its region,
        slowed as far as warp can slow it when warped), for the graph to
        render it only near there; true when that changed. */
    bool updateSoundingSpan (EngineClip& clip);
    /** Called when a positioning changed a clip's sounding span: the graph
        must read the spans again. */
    std::function<void()> onSoundingSpanChanged;

    /** Retargets the clip's read-ahead to the position, or parks it there
        when the clip does not sound near it. Every change of what a clip
        renders positions it, so its sounding span is brought up to date
        here first. */
    void retargetOrPark (EngineClip& clip, int64_t positionSamples, int keepSamples = 0);
    /** retargetOrPark at the clock, whose next block the clip starts at. */
    void alignToClock (EngineClip& clip, int keepSamples = 0);
    /** Discards the clip's buffered audio: at once when its track is
        audible, else when the track becomes audible. Up to keepSamples of it
        from the clock on may still play (see ReadAheadSource::retarget). */
    void resync (EngineClip& clip, int keepSamples = 0);
    /** Primes the clip from the clock position within the deadline, moves it
        to where the clock is by now when that left the primed span, and asks
        its first block to start at the clock. False when priming timed out. */
    bool primeAndAlignToClock (EngineClip& clip, double deadlineMs);
    /** Retargets the clip at the clock; returns the position it buffers from. */
    int64_t startPriming (EngineClip& clip);
    /** The second half of primeAndAlignToClock, for a clip that began
        buffering from primedFrom: several clips started first fill side by
        side while the first one is waited for. */
    bool finishPrimingAtClock (EngineClip& clip, int64_t primedFrom, double deadlineMs);
    /** For a clip buffering from primedFrom before it reaches the render,
        without waiting: true once it is primed (or when giving up), its
        first block then starting at the clock. False meanwhile, and when the
        clock left the primed span, the clip then buffering again from the
        clock (primedFrom moves there). */
    bool isReadyToSwitchOn (EngineClip& clip, int64_t& primedFrom, bool giveUp);
    /** The clip sounds between the two device-rate timeline positions. */
    bool soundsWithin (const EngineClip& clip, int64_t fromSamples, int64_t toSamples) const;
    /** ClipPlayer::startWindowMs in device samples (0 without a rate). */
    int64_t startWindowSamples() const noexcept;

    //==============================================================================
    // Every clip, for the transport (through the player).

    /** Every clip buffers again from the position (device samples); a clip
        whose track is not audible does so once the track becomes audible.
        With cursorAtClock each clip plays from the clock position of its
        next block, which is where the caller has just put the clock (or the
        clock has moved on from there); otherwise from the position itself,
        as a scrub burst does while the clock stays put. */
    void positionAll (int64_t positionSamples, bool cursorAtClock);
    /** Buffers again, from the clock, every audible clip still waiting to. */
    void resyncPendingClips();
    /** Runs the seek settle (prewarmAfterSeek) ClipPlayer::seekSettlePlayingMs
        from now while playing, seekSettleStoppedMs while stopped; a stopped
        settle also logs how warm the clips are. */
    void scheduleSeekSettle();
    /** Stops a settle that has not run and forgets its prime. */
    void cancelSeekSettle();
    /** The settle timer's callback: re-buffers the clips still waiting, in
        slices of about ClipPlayer::seekSettleSliceMs (re-arming at 1 ms
        while any is left), then, when a stopped seek asked for it and the
        transport is still stopped, logs how many clips are warm. It never
        waits: the clips fill on the read-ahead thread, and a play waits for
        those it needs at its gate. */
    void prewarmAfterSeek();
    bool isSeekSettlePending() const noexcept { return seekSettleTimer.isTimerRunning(); }

    /** While playing: parks the clips the clock has left behind and buffers
        those it nears, or that the loop's start brings near as the clock
        nears the loop's end (see ClipPlayer::lookAheadSeconds). Its timer
        calls it every ClipPlayer::lookAheadIntervalMs, and so does every
        prime on the message thread. */
    void moveLookAheadWindow();
    /** For a player rendered offline from another thread, which no timer
        may touch meanwhile: from now on the render moves the window, block
        by block (primeOfflineBlock), and a positioning buffers only the
        clips that sound within offlineLeadSamples of it. */
    void followOfflineRender();
    /** How far ahead of an offline block a clip is buffered: past the lead
        in which the graph passes it unheard, so its read-ahead follows from
        there on. */
    static constexpr int64_t offlineLeadSamples = BusGraph::primeLeadSamples + ReadAheadSource::readAheadSamples;
    /** Before an offline render's block at the position: buffers the clips
        that begin to sound within offlineLeadSamples after it, parks those
        it has passed, then waits (at most budgetMs) until every clip on an
        audible track that the graph renders in the block holds it. True
        when all do. Costs what is near the block, not the whole project.
        Thread: the render's, under a PositioningThread::Scope. */
    bool primeOfflineBlock (int64_t positionSamples, int numSamples, int budgetMs);
    /** The clips whose read-ahead holds buffers (not parked). */
    size_t getNumBufferedClips() const;

    /** Whether a wait that gave up names each clip that was not ready. */
    enum class IncompleteClips
    {
        named,
        unnamed,
    };

    /** Waits until every clip on an audible track holds wantSamples (see
        ReadAheadSource::waitUntilPrimed) from where it will play, for at
        most budgetMs in all; each clip that did not is named in a warning
        unless `incomplete` says otherwise. Thread: the one the clips are
        rendered on (message, or an offline render's). */
    bool waitForAudibleClips (int budgetMs, int wantSamples, IncompleteClips incomplete = IncompleteClips::named);

    //==============================================================================
    // A start's gate.

    /** Notes what a start from the clock position waits for: the clips on
        audible tracks that sound within ClipPlayer::startWindowMs of it.
        Never waits. */
    void beginStartPriming();
    /** Forgets the clips of the noted start that hold their priming amount
        now, or are gone; true when none is left. A clip waiting for its first
        stretcher, or its pattern's audio, is not ready while those are awaited. Never waits: a timer
        asks again until the start's deadline. */
    bool isStartPrimed (StretcherWait stretchers);
    /** While held, no start counts as primed: the clips it needs are still
        being added (a rebuild in slices). A start notes its clips again once
        clips were added since it noted them. */
    void setStartsHeld (bool held) noexcept { startsHeld = held; }
    /** A clip was added: a start noted before notes its clips again. */
    void noteClipAdded() noexcept { clipsAddedSinceStartNoted = true; }
    /** True while a clip of the noted start waits for its first stretcher
        or its pattern's audio. */
    bool isStartAwaitingStretchers() const;
    /** Names each clip the noted start still waits for in a warning and
        forgets them all. */
    void abandonStartPriming();

private:
    /** Whether the clip can sound within the look-ahead window around the
        position (device samples). */
    bool isNear (const EngineClip& clip, int64_t positionSamples) const;
    /** The offline window from a position the render did not reach block by
        block (its first block): what the last positioning buffered. */
    void restartOfflineWindow (int64_t positionSamples);

    struct OfflineClip
    {
        SoundingSpan span;  // device samples
        EngineClip* clip = nullptr;
    };

    const ClipPlayer& player;
    const EngineClips& clips;
    MasterClockSource& clock;
    PlaybackActivity& activity;

    CallbackTimer seekSettleTimer { [this] {
        seekSettleTimer.stopTimer();
        prewarmAfterSeek();
    } };
    CallbackTimer lookAheadTimer { [this] { moveLookAheadWindow(); } };
    bool prewarmPending = false;  // a seek while stopped logs its warmth once it has settled
    bool offline = false;         // the render moves the window (followOfflineRender)
    // The offline render's window. Thread: the render's.
    std::vector<OfflineClip> offlineOrder;   // every clip, by the start of its span
    size_t offlineJoined = 0;                // those before this index have been considered
    std::vector<OfflineClip> offlineActive;  // buffered, on audible tracks
    int64_t offlineNextPosition = -1;        // where the next block should begin
    std::vector<juce::String> startWaiting;  // the clips a start still waits for
    bool startsHeld = false;
    bool clipsAddedSinceStartNoted = false;

    JUCE_DECLARE_NON_COPYABLE (ClipPositioning)
};

} // namespace quorvalen
