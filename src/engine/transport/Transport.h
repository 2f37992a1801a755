#pragma once

#include "core/CallbackTimer.h"

#include <juce_events/juce_events.h>
#include <cstdint>
#include <optional>

namespace quorvalen
{
class BusGraph;
class ClipPlayer;
class MasterClockSource;
struct PlaybackActivity;

/** Owns the arrangement's transport: play, pause, stop, seek, scrub and the
    timeline loop, which it drives by writing the master clock's position,
    gate and scrub requests and by positioning the clip player's clips. The
    clock itself renders inside the engine's output chain (fades, scrub
    bursts and the plugin latency pre-roll all run on the audio thread), so
    the transport adds no source of its own.

    Pause, stop and a seek during playback fade the clock out first; a 1 ms
    timer acts once the fade has reached silence. The loop wraps on the audio
    side: the clock jumps back when a block crosses the loop end, and the
    clips' read-ahead already holds the loop start there (see LoopWindow);
    the 2 ms loop timer only moves a position left past the loop end (a loop
    set behind the playhead, or one too short for the clock). Play opens the gate only
    when every audible clip that sounds soon holds audio from where it will
    play; it never waits for that: the same 1 ms timer opens the gate once
    those clips are primed (or gives the start up when they are not within
    playPrimeBudgetMs), and fades in after a seek during playback once the
    clips hold audio from the target (or ClipPlayer::primeBudgetMs passed).

    Thread: message. */
class Transport
{
public:
    /** What waits for the clock's fade-out to reach silence. */
    enum class PendingAction
    {
        none = 0,
        pause = 1,
        stop = 2,
        seek = 3
    };

    struct LoopRegion
    {
        double startMs = 0.0, endMs = 0.0;
        bool enabled = false;
    };

    static constexpr int fadePollIntervalMs = 1;
    static constexpr int loopPollIntervalMs = 2;
    /** What play may wait in all for the clips to prime. */
    static constexpr int playPrimeBudgetMs = 3000;
    /** Longest scrub burst, in ms. */
    static constexpr double scrubBurstMs = 45.0;

    /** The engine pieces and the clip player must outlive the transport. */
    Transport (BusGraph& graph, MasterClockSource& clock, PlaybackActivity& activity, ClipPlayer& clips);
    /** Stops the timers. */
    ~Transport();

    /** Starts playback without waiting: true when the gate opened at once,
        the start now waits for its clips to prime (isPlaying is true from
        here on; the timer opens the gate), or the transport already plays.
        While a fade-out is pending it returns false and plays from where
        the requests before it put the playhead: a pause fade fades back in
        where the clock is, unless a seek came during it; a stop fade, and a
        pause fade with such a seek, become a seek's fade to that place (0
        after a stop without one), which fades in once the clips hold it; a
        seek's fade goes on as it was. False too, changing nothing, without a
        sample rate. A start whose clips do not prime within playPrimeBudgetMs
        is given up, with the gate never opened and the position unchanged; a
        later play may try again.
        Clips just switched to warp get up to ClipPlayer::warpBuildWaitMs for
        their stretchers; those still building then start silent. */
    bool play();
    /** Fades out and holds where the clock is, or where a seek pending or
        sent during the fade asks. During a stop fade it changes nothing: the
        stop ends stopped too. */
    void pause();
    /** Back to position 0, after a fade-out while playing; a seek asked
        before it is forgotten. */
    void stop();
    /** The seek requests use: immediate while stopped, behind a fade-out and
        fade-in while playing; during a pause or stop fade it is remembered
        and applied when the fade ends (after a pause keeping the effects,
        after the stop's own steps as asked), so that the clock ends where the
        requests, taken in order, put it. */
    void setPositionMs (double ms, bool resetEffects);
    /** The immediate seek (negative: 0). */
    void applyPositionMs (double ms, bool resetEffects);
    /** Cancels everything, closes the gate and seeks at once. */
    void resetTransportAndSeek (double ms);
    bool playFrom (double ms);
    /** While stopped, plays up to 45 ms of the mix at positionMs, forward or
        (deltaMs < 0) the stretch before it backwards. False while playing,
        for a delta of 0 and without a sample rate. */
    bool scrub (double positionMs, double deltaMs);

    void setTimelineLoop (LoopRegion region);
    /** While recording the loop is held off. */
    void setTimelineLoopSuspended (bool suspended);
    LoopRegion getTimelineLoop() const noexcept { return loop; }

    /** The gate is open, or a start waits for its clips to open it. */
    bool isPlaying() const noexcept;
    PendingAction getPendingAction() const noexcept { return pendingAction; }
    /** A seek waits for the running fade-out to reach silence. */
    bool isSeekAfterFadePending() const noexcept { return seekAfterFade.has_value(); }
    double getPositionMs() const noexcept;

    /** Stops the timers; called before the clip player and the engine go. */
    void shutdown();

    // Timer callbacks, public so that a test can run them in step with the blocks it pulls.
    /** Acts on the pending action once the clock's fade-out reached silence. */
    void finishTransportFade();
    /** Jumps to the loop start when the position is at or past the loop end. */
    void timelineLoopTick();
    /** Opens the gate of a waiting start, or fades in after a seek, once the
        clips are primed; gives a start up at its deadline. Never waits. */
    void openGateWhenPrimed();

private:
    /** What the clips are being primed for, without a wait. */
    enum class PrimeWait
    {
        none,
        start,   // play: the gate opens once they are primed
        fadeIn   // a seek while playing: the clock holds in silence until then
    };

    void fadeTimerTick();
    /** Play asked while a fade-out runs (see play). */
    void playAfterFadeOut();
    /** Notes the clips to wait for and runs the timer until they are primed. */
    void waitForPrimedClips (PrimeWait what, double budgetMs);
    /** Forgets a start still waiting for its clips; true when there was one. */
    bool cancelStart();
    /** Opens the gate; t0 is when play was asked for. */
    void startPlayback (double t0);
    void openPlayGate();
    void fadeOutFor (PendingAction action);
    void cancelScrubBurst();
    /** Position 0, effects and beat repeat reset, clips back at the start. */
    void stopSteps();
    void updateTimelineLoopTimer();
    /** Hands the loop in force (none while suspended) to the clock, and
        buffers the clips again when it changed: what they hold past the loop
        end was rendered for the previous loop. */
    void publishTimelineLoop();
    /** Frees what the graph and the read-ahead retired and nothing can reach. */
    void reclaimRetiredState();
    int64_t msToSamples (double ms) const noexcept;

    BusGraph& graph;
    MasterClockSource& clock;
    PlaybackActivity& activity;
    ClipPlayer& clips;

    struct SeekRequest
    {
        double positionMs = 0.0;
        bool resetEffects = true;
    };

    PendingAction pendingAction = PendingAction::none;
    // Where the running fade-out leaves the clock besides its own action: the
    // target of a seek's fade, or a seek that came during a pause or stop
    // fade. Always set while the action is a seek.
    std::optional<SeekRequest> seekAfterFade;
    LoopRegion loop;
    bool loopSuspended = false;
    bool clipsAwayFromClock = false;  // a scrub burst left the clips' cursors behind it
    PrimeWait primeWait = PrimeWait::none;
    double primeAskedMs = 0.0;     // when the wait began (the warp builds' grace counts from it)
    double primeDeadlineMs = 0.0;  // a start is given up, a fade-in goes ahead, at this time
    bool warpGraceLogged = false;  // the start said once that warped clips still build

    CallbackTimer fadeTimer { [this] { fadeTimerTick(); } };
    CallbackTimer loopTimer { [this] { timelineLoopTick(); } };

    JUCE_DECLARE_NON_COPYABLE (Transport)
};

} // namespace quorvalen
