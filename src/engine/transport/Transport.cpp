#include "engine/transport/Transport.h"

#include "core/Logger.h"
#include "engine/BusGraph.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "engine/TimelineSamples.h"
#include "engine/clips/ClipPlayer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvalen
{

Transport::Transport (BusGraph& graphToUse, MasterClockSource& clockToUse, PlaybackActivity& activityToUse,
                      ClipPlayer& clipPlayer)
    : graph (graphToUse), clock (clockToUse), activity (activityToUse), clips (clipPlayer)
{
    clips.onClipsPrimed = [this] { openGateWhenPrimed(); };
}

Transport::~Transport()
{
    shutdown();
}

void Transport::shutdown()
{
    clips.onClipsPrimed = nullptr;
    fadeTimer.stopTimer();
    loopTimer.stopTimer();
}

bool Transport::isPlaying() const noexcept
{
    return activity.transportRunning.load() || primeWait == PrimeWait::start;
}

double Transport::getPositionMs() const noexcept
{
    const double rateHz = clock.getSampleRateHz();
    return rateHz > 0.0 ? (double) clock.samplePosition.load() / rateHz * 1000.0 : 0.0;
}

int64_t Transport::msToSamples (double ms) const noexcept
{
    return timelineMsToSamples (std::max (ms, 0.0), clock.getSampleRateHz());
}

//==============================================================================
bool Transport::play()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (pendingAction != PendingAction::none)
    {
        playAfterFadeOut();
        return false;
    }

    if (isPlaying())
    {
        // Re-priming here would throw away what every clip has buffered.
        logMessage (logDebug, "engine", "play ignored: already playing");
        return true;
    }

    cancelScrubBurst();
    clips.cancelSeekSettle();

    // Only a scrub leaves the clips away from the clock while stopped; any
    // other way here they are buffered from it already (a seek may even have
    // primed them), and positioning them again would throw that away.
    if (std::exchange (clipsAwayFromClock, false))
        clips.positionAll (clock.samplePosition.load());
    clips.resyncPendingClips();
    if (! (clock.getSampleRateHz() > 0.0))
    {
        logMessage (logWarn, "engine", "play deferred: tracks not ready after prime budget (tracks="
                                           + juce::String ((int) clips.getNumClips())
                                           + " pos=" + juce::String (clock.samplePosition.load())
                                           + ") — gate kept closed to avoid a silent first play");
        return false;
    }
    waitForPrimedClips (PrimeWait::start, playPrimeBudgetMs);
    return true;
}

void Transport::playAfterFadeOut()
{
    // The project already holds the playhead the stop and the seeks stored:
    // the clock must play from there too, not from where the fade began.
    switch (pendingAction)
    {
        case PendingAction::seek:
            return;  // fades in at its target anyway

        case PendingAction::stop:
            if (! seekAfterFade)
                seekAfterFade = SeekRequest { 0.0, true };
            pendingAction = PendingAction::seek;
            return;

        case PendingAction::pause:
            if (seekAfterFade)
            {
                seekAfterFade->resetEffects = false;  // as the pause would have applied it
                pendingAction = PendingAction::seek;
                return;
            }
            pendingAction = PendingAction::none;
            fadeTimer.stopTimer();
            clock.gateTarget.store (1.0f);
            cancelScrubBurst();
            return;

        case PendingAction::none:
            return;
    }
}

void Transport::waitForPrimedClips (PrimeWait what, double budgetMs)
{
    primeWait = what;
    primeAskedMs = juce::Time::getMillisecondCounterHiRes();
    primeDeadlineMs = primeAskedMs + budgetMs;
    warpGraceLogged = false;
    clips.beginStartPriming();
    // Clips buffered already open the gate at once, without a timer tick.
    openGateWhenPrimed();
    if (primeWait != PrimeWait::none)
        fadeTimer.startTimer (fadePollIntervalMs);
}

void Transport::openGateWhenPrimed()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (primeWait == PrimeWait::none)
        return;

    // Clips just switched to warp are silent until their stretchers are
    // built (after a load or an undo, often many at once): a start gives the
    // builds a moment to come in rather than start with those clips missing.
    const double nowMs = juce::Time::getMillisecondCounterHiRes();
    const bool graceOver = primeWait != PrimeWait::start || nowMs - primeAskedMs >= ClipPlayer::warpBuildWaitMs;
    if (primeWait == PrimeWait::start && graceOver && ! warpGraceLogged && clips.isStartAwaitingStretchers())
    {
        logMessage (logInfo, "engine", "play: warped clips still building stay silent until their stretchers are in");
        warpGraceLogged = true;
    }
    const bool primed = clips.isStartPrimed (graceOver ? ClipPlayer::StretcherWait::skipped
                                                       : ClipPlayer::StretcherWait::awaited);
    if (! primed && nowMs < primeDeadlineMs)
        return;

    const auto what = std::exchange (primeWait, PrimeWait::none);
    clips.abandonStartPriming();  // names the clips still not primed, if any
    if (what == PrimeWait::fadeIn)
    {
        clock.gateTarget.store (1.0f);
        return;
    }
    if (! primed)
    {
        logMessage (logWarn, "engine", "play deferred: tracks not ready after prime budget (tracks="
                                           + juce::String ((int) clips.getNumClips())
                                           + " pos=" + juce::String (clock.samplePosition.load())
                                           + ") — gate kept closed to avoid a silent first play");
        return;
    }
    startPlayback (primeAskedMs);
}

bool Transport::cancelStart()
{
    if (primeWait != PrimeWait::start)
        return false;
    primeWait = PrimeWait::none;
    return true;
}

void Transport::startPlayback (double t0)
{
    // Plugins with latency fill their delay lines on the audio thread first.
    clock.requestLatencyPreRoll (graph.getMaximumPluginLatencySamples());
    openPlayGate();
    graph.notifyTransportStarted();
    updateTimelineLoopTimer();

    logMessage (logInfo, "engine", "play (tracks=" + juce::String ((int) clips.getNumClips())
                                       + " pos=" + juce::String (clock.samplePosition.load())
                                       + " primeMs=" + juce::String (juce::Time::getMillisecondCounterHiRes() - t0, 1)
                                       + " wakePreroll=" + (activity.keepAwake.load() ? "on" : "off") + ")");
}

void Transport::fadeTimerTick()
{
    finishTransportFade();
    openGateWhenPrimed();
    if (pendingAction == PendingAction::none && primeWait == PrimeWait::none)
        fadeTimer.stopTimer();
}

void Transport::openPlayGate()
{
    if (! activity.transportRunning.load())
    {
        // The new generation first: a block still rendering for the previous
        // one then cannot note its start after the clear.
        clock.playGeneration.fetch_add (1);
        clock.playStartTicks.store (0);
        clock.startPending.store (true);
        if (clock.gateFadeComplete.load())
            clock.gateTarget.store (1.0f);
    }
    activity.transportRunning.store (true);
}

void Transport::pause()
{
    JUCE_ASSERT_MESSAGE_THREAD
    cancelScrubBurst();
    cancelStart();
    if (pendingAction == PendingAction::stop)
        return;
    if (! isPlaying())
    {
        reclaimRetiredState();
        return;
    }
    // A seek's target, pending or not, stays in seekAfterFade for the pause's end.
    fadeOutFor (PendingAction::pause);
}

void Transport::stop()
{
    JUCE_ASSERT_MESSAGE_THREAD
    cancelScrubBurst();
    cancelStart();
    seekAfterFade.reset();
    if (isPlaying())
    {
        fadeOutFor (PendingAction::stop);
        return;
    }
    stopSteps();
}

void Transport::fadeOutFor (PendingAction action)
{
    // A fade-in still waiting for its clips is overtaken: the gate stays closed.
    primeWait = PrimeWait::none;
    pendingAction = action;
    clock.gateTarget.store (0.0f);
    fadeTimer.startTimer (fadePollIntervalMs);
}

void Transport::stopSteps()
{
    clock.samplePosition.store (0);
    graph.requestSendEffectsReset();
    graph.requestRuntimeResets();
    clips.positionAll (0);
    clipsAwayFromClock = false;
    reclaimRetiredState();
    clips.logWarpPressure();
    clips.logReadAheadStarvation();
    logMessage (logInfo, "engine", "stop");
}

void Transport::finishTransportFade()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (pendingAction == PendingAction::none || ! clock.gateFadeComplete.load())
        return;

    const auto action = std::exchange (pendingAction, PendingAction::none);
    fadeTimer.stopTimer();

    switch (action)
    {
        case PendingAction::pause:
            activity.transportRunning.store (false);
            updateTimelineLoopTimer();
            if (const auto seek = std::exchange (seekAfterFade, std::nullopt))
                applyPositionMs (seek->positionMs, false);
            reclaimRetiredState();
            logMessage (logInfo, "engine", "pause (pos=" + juce::String (clock.samplePosition.load()) + ")");
            break;

        case PendingAction::stop:
            activity.transportRunning.store (false);
            updateTimelineLoopTimer();
            stopSteps();
            if (const auto seek = std::exchange (seekAfterFade, std::nullopt))
                applyPositionMs (seek->positionMs, seek->resetEffects);
            break;

        case PendingAction::seek:
            if (const auto seek = std::exchange (seekAfterFade, std::nullopt))
                applyPositionMs (seek->positionMs, seek->resetEffects);
            clips.resyncPendingClips();
            clips.cancelSeekSettle();
            // The clock holds in silence until the gate opens: let the clips
            // buffer from the target first, so the fade-in is not starved.
            waitForPrimedClips (PrimeWait::fadeIn, ClipPlayer::primeBudgetMs);
            break;

        case PendingAction::none:
            break;
    }
}

//==============================================================================
void Transport::setPositionMs (double ms, bool resetEffects)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (pendingAction == PendingAction::pause || pendingAction == PendingAction::stop)
    {
        // Applied once the fade is silent: a jump now would click.
        seekAfterFade = SeekRequest { ms, resetEffects };
        return;
    }

    if (primeWait == PrimeWait::start)
    {
        // The gate has not opened yet: seek at once and wait for the clips there.
        applyPositionMs (ms, resetEffects);
        clips.cancelSeekSettle();
        clips.beginStartPriming();
        return;
    }
    if (activity.transportRunning.load())
    {
        seekAfterFade = SeekRequest { ms, resetEffects };
        fadeOutFor (PendingAction::seek);
        return;
    }
    applyPositionMs (ms, resetEffects);
}

void Transport::applyPositionMs (double ms, bool resetEffects)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto target = msToSamples (ms);
    clock.samplePosition.store (target);

    if (resetEffects)
    {
        graph.requestSendEffectsReset();
        graph.resetDelayLines();
    }
    graph.requestRuntimeResets();

    clips.positionAll (target);
    clipsAwayFromClock = false;
    clips.scheduleSeekSettle();
    logMessage (logInfo, "engine", "setPositionMs " + juce::String (ms) + " resetEffects=" + (resetEffects ? "1" : "0"));
}

void Transport::resetTransportAndSeek (double ms)
{
    JUCE_ASSERT_MESSAGE_THREAD
    pendingAction = PendingAction::none;
    seekAfterFade.reset();
    primeWait = PrimeWait::none;
    fadeTimer.stopTimer();
    cancelScrubBurst();
    activity.transportRunning.store (false);
    updateTimelineLoopTimer();
    clock.gateTarget.store (1.0f);
    clock.gateFadeComplete.store (false);
    applyPositionMs (ms, true);
}

bool Transport::playFrom (double ms)
{
    resetTransportAndSeek (ms);
    return play();
}

//==============================================================================
bool Transport::scrub (double positionMs, double deltaMs)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (isPlaying() || deltaMs == 0.0 || ! std::isfinite (deltaMs) || ! std::isfinite (positionMs))
        return false;

    const bool backwards = deltaMs < 0.0;
    const double p = std::max (positionMs, 0.0);
    const double burstMs = backwards && p < scrubBurstMs ? p : scrubBurstMs;
    const double burstStartMs = backwards ? p - burstMs : p;
    if (! (clock.getSampleRateHz() > 0.0))
        return false;

    clips.cancelSeekSettle();
    clock.samplePosition.store (msToSamples (p));
    graph.requestRuntimeResets();
    // The burst plays the clips from its start while the clock stays put.
    clips.positionAll (msToSamples (burstStartMs), false);
    clipsAwayFromClock = true;
    clock.requestScrubBurst ((int) msToSamples (burstMs), backwards ? -1 : 1);
    return true;
}

void Transport::cancelScrubBurst()
{
    clock.requestScrubBurst (0, 1);
}

//==============================================================================
void Transport::setTimelineLoop (LoopRegion region)
{
    JUCE_ASSERT_MESSAGE_THREAD
    loop = region;
    publishTimelineLoop();
    updateTimelineLoopTimer();
}

void Transport::setTimelineLoopSuspended (bool suspended)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (suspended == loopSuspended)
        return;
    loopSuspended = suspended;
    publishTimelineLoop();
    updateTimelineLoopTimer();
}

void Transport::publishTimelineLoop()
{
    const double rateHz = clock.getSampleRateHz();
    const auto before = clock.timelineLoop.read (rateHz);
    if (loop.enabled && ! loopSuspended && loop.endMs > loop.startMs)
        clock.timelineLoop.set (loop.startMs, loop.endMs);
    else
        clock.timelineLoop.clear();

    if (clock.timelineLoop.read (rateHz) == before)
        return;
    clips.positionAll (clock.samplePosition.load());
    clipsAwayFromClock = false;
}

void Transport::updateTimelineLoopTimer()
{
    if (loop.enabled && ! loopSuspended && activity.transportRunning.load())
    {
        if (! loopTimer.isTimerRunning())
            loopTimer.startTimer (loopPollIntervalMs);
    }
    else
    {
        loopTimer.stopTimer();
    }
}

void Transport::timelineLoopTick()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (! loop.enabled || loopSuspended || ! activity.transportRunning.load())
    {
        loopTimer.stopTimer();
        return;
    }
    if (pendingAction != PendingAction::none)
        return;
    // The clock wraps by itself when a block crosses the loop end; this
    // jump is for a loop set behind the playhead, or too short for the clock.
    if (loop.endMs > loop.startMs && getPositionMs() >= loop.endMs)
        applyPositionMs (loop.startMs, false);
}

//==============================================================================
void Transport::reclaimRetiredState()
{
    graph.refreshRenderSnapshot();
    graph.collect();
    clips.collectRetired();
}

} // namespace quorvalen
