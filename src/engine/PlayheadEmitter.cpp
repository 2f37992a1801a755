/*
 * Polls the engine and the preview on a timer and turns the readings into frontend messages, debug
 * lines and one summary for listeners. A tick reads the transport once and hands the same values
 * to each sender that needs them, so the messages of one tick agree. The senders remember what
 * they last reported and use it to decide whether a message is due. The peaks gathered for the
 * debug lines run over a longer window than a tick and are kept apart from those sent out.
 */
#include "engine/PlayheadEmitter.h"

#include "core/Logger.h"
#include "core/Replies.h"
#include "engine/AudioEngine.h"
#include "engine/preview/PreviewPlayer.h"
#include "engine/preview/PreviewState.h"
#include "engine/scratch/ScratchSessionLink.h"

#include <algorithm>

namespace quorvalen
{
namespace
{
// Dereferences without a check, so it is only for the payload members, which are created holding
// an object. The var shares that object, so setting a property changes the payload in place.
juce::DynamicObject& objectOf (juce::var& payload)
{
    return *payload.getDynamicObject();
}

juce::String onOff (bool on)
{
    return on ? "1" : "0";
}
} // namespace

PlayheadEmitter::PlayheadEmitter (AudioEngine& engineToWatch, PreviewPlayer& previewToWatch, Clock clockToUse)
    : engine (engineToWatch), preview (previewToWatch), clock (std::move (clockToUse))
{
}

PlayheadEmitter::~PlayheadEmitter()
{
    // Stopped before the members that a tick uses are destroyed; the timer base class goes only
    // after them.
    stopTimer();
}

void PlayheadEmitter::sendTo (Replies& repliesToUse)
{
    replies = &repliesToUse;
}

void PlayheadEmitter::start (int rateHz)
{
    startTimerHz (rateHz);
}

// After this, a new start alone ticks for the listeners only; sendTo has to be called again for
// messages to go out.
void PlayheadEmitter::stop()
{
    stopTimer();
    replies = nullptr;
}

void PlayheadEmitter::addListener (Listener* listener)
{
    listeners.add (listener);
}

void PlayheadEmitter::removeListener (Listener* listener)
{
    listeners.remove (listener);
}

void PlayheadEmitter::tick()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const bool playing = engine.isPlaying();
    const bool scratchEnded = engine.pollScratchPlaybackEnd();
    // The debug lines use this raw position, while the frontend and the listeners get the
    // latency-corrected one returned by sendPlayhead.
    const double rawPositionMs = engine.getPositionMs();

    const auto positionMs = sendPlayhead (playing, rawPositionMs);
    sendPreview();
    sendScratchState (scratchEnded);
    const auto masterPeaks = sendMasterLevel (playing, rawPositionMs);
    logAudioStatistics();
    sendTrackLevels (playing, rawPositionMs);

    // Built after sendTrackLevels has refilled the member vector, which the tick refers to rather
    // than copies. A listener that wants the levels beyond its call must copy them, as the next
    // tick overwrites them.
    const Tick seen { playing, positionMs, masterPeaks.left, masterPeaks.right, trackLevels };
    listeners.call ([&seen] (Listener& listener) { listener.playheadTicked (seen); });
}

void PlayheadEmitter::send (const juce::String& type, const juce::var& payload)
{
    if (replies != nullptr)
        replies->broadcast (type, payload);
}

//==============================================================================
void PlayheadEmitter::sendScratchState (bool playbackEnded)
{
    // With two ticks per state, the first tick counts to 1 and returns, the second reaches 2 and
    // goes on. A playback end skips the wait and restarts the count.
    if (! playbackEnded && ++scratchTicks < scratchTicksPerState)
        return;
    scratchTicks = 0;
    const auto snapshot = engine.getScratchSessionSnapshot();
    if (! snapshot)
    {
        // Forgets the ended session, so that the next one is not compared with its last values.
        lastScratchStatus.clear();
        lastScratchCrossfader = -1.0;
        return;
    }
    const bool changed = snapshot->status != lastScratchStatus || snapshot->crossfader != lastScratchCrossfader;
    lastScratchStatus = snapshot->status;
    lastScratchCrossfader = snapshot->crossfader;
    // In these states the snapshot is sent on each turn even if status and crossfader stay the
    // same, because other parts of it may move.
    const bool moving = snapshot->status == "playing" || snapshot->status == "recording" || snapshot->touched
                        || snapshot->replaying;
    const bool recordingFinished = ! snapshot->recordedPatternPayload.isVoid();
    if ((changed || moving || playbackEnded || recordingFinished) && replies != nullptr)
        sendScratchSessionSnapshot (*snapshot, *replies);
}

double PlayheadEmitter::sendPlayhead (bool playing, double rawPositionMs)
{
    // While playing the frontend shows what is heard: the clock runs ahead of
    // the output by the plugin delay compensation and the device's latency.
    const double positionMs = playing
                                  ? std::max (0.0, rawPositionMs - (engine.getPluginLatencyMs() + engine.getOutputLatencyMs()))
                                  : rawPositionMs;

    // Decides whether to send. While playing, every tick sends; while stopped, an unchanged
    // position waits until 1000 ms after the last stopped send. Stopping flips the playing flag,
    // so it is sent at once and starts that wait anew. The starting value of -1 makes a first
    // position of 0 count as a change.
    const double nowMs = clock();
    const bool changed = positionMs != lastPositionMs || playing != lastPlaying;  // a NaN always differs
    if (! playing && ! changed && nowMs - lastStoppedSendMs < stoppedRepeatMs)
        return positionMs;

    auto& payload = objectOf (playheadPayload);
    payload.setProperty ("positionMs", positionMs);
    payload.setProperty ("isPlaying", playing);
    send ("PLAYHEAD_UPDATE", playheadPayload);

    lastPositionMs = positionMs;
    lastPlaying = playing;
    if (! playing)
        lastStoppedSendMs = nowMs;
    // Returned whether or not it was sent, since the listeners are told of each tick.
    return positionMs;
}

void PlayheadEmitter::sendPreview()
{
    bool playing = preview.isPlaying();
    double positionMs = preview.getPositionMs();
    const double durationMs = preview.getDurationMs();
    // Read before the stop below, so that the end message names the generation whose end was seen.
    const auto generation = (juce::int64) preview.getGeneration();

    // Read after the playing flag: the audio thread marks the stream finished
    // before it stops the transport, so a stop seen above is explained here.
    const bool ended = (playing && durationMs > 0.0 && positionMs >= durationMs) || preview.hasStreamFinished();

    // An enabled loop never reaches the branch that stops the preview, so a looping preview sends
    // no end message.
    if (const auto loop = preview.getLoop(); loop.enabled)
    {
        // At its loop end, or with its stream just ended (the audio thread
        // then stops the transport), a looping preview wraps now rather than
        // on its own tick a moment later: otherwise this report would show it
        // stopped, or past its loop, once a round. Paused, it stays where it is.
        if (ended || positionMs >= loop.endMs)
        {
            preview.tickLoop();
            // The wrap may have changed both values, so the ones read above are out of date.
            playing = preview.isPlaying();
            positionMs = preview.getPositionMs();
        }
    }
    else if (ended)
    {
        preview.stop();

        auto* endedPayload = new juce::DynamicObject();
        endedPayload->setProperty ("generation", generation);
        send ("PREVIEW_ENDED", juce::var (endedPayload));

        // The state as the stop left it: not playing, back at the start.
        send ("PREVIEW_STATE", makePreviewStatePayload (preview));

        // The stop rewinds to the start; recording 0 keeps the next tick from reporting that same
        // stopped position again.
        lastPreviewPositionMs = 0.0;
        return;
    }

    // A preview that is not playing is still reported when its position moved, which is how a seek
    // while paused reaches the frontend.
    if (! playing && positionMs == lastPreviewPositionMs)
        return;

    auto& payload = objectOf (previewPositionPayload);
    payload.setProperty ("positionMs", positionMs);
    payload.setProperty ("isPlaying", playing);
    payload.setProperty ("generation", generation);
    send ("PREVIEW_POSITION", previewPositionPayload);
    lastPreviewPositionMs = positionMs;
}

//==============================================================================
PlayheadEmitter::Peaks PlayheadEmitter::sendMasterLevel (bool playing, double rawPositionMs)
{
    float peakL = 0.0f, peakR = 0.0f;
    // Taking the peaks resets them, so this one reading has to serve the message, the debug line
    // and the listeners.
    engine.takeMasterPeaks (peakL, peakR);
    const bool active = peakL > activityThreshold || peakR > activityThreshold;

    // One message more once the master falls quiet, so the meters reach the floor.
    if (active || masterWasActive)
    {
        auto& payload = objectOf (masterLevelPayload);
        payload.setProperty ("peakL", peakL);
        payload.setProperty ("peakR", peakR);
        send ("MASTER_LEVEL", masterLevelPayload);
    }
    masterWasActive = active;

    const Peaks peaks { peakL, peakR };
    if (! playing)
    {
        // Peaks from before a stop must not show up in the first line after play resumes.
        perfMasterPeaks = {};
        return peaks;
    }

    // Keeps the loudest tick of the window: peaks of 0.2, 0.5 and 0.1 are logged as 0.5.
    perfMasterPeaks.left = std::max (perfMasterPeaks.left, peakL);
    perfMasterPeaks.right = std::max (perfMasterPeaks.right, peakR);
    const double nowMs = clock();
    if (nowMs - perfMasterMs < perfLevelsIntervalMs)
        return peaks;

    logMessage (logDebug, "perf.master",
                "playing=1 peakL=" + juce::String (perfMasterPeaks.left, 5) + " peakR="
                    + juce::String (perfMasterPeaks.right, 5) + " posMs=" + juce::String (rawPositionMs, 1));
    perfMasterMs = nowMs;
    perfMasterPeaks = {};
    return peaks;
}

void PlayheadEmitter::logAudioStatistics()
{
    const double nowMs = clock();
    // Has to return before the longest callback time is taken, as taking it resets it; the value
    // logged then covers the whole interval.
    if (nowMs - perfAudioMs < perfAudioIntervalMs)
        return;

    auto& masterClock = engine.getMasterClock();
    const auto callbacks = masterClock.getCallbackCount();
    const auto samplePosition = masterClock.samplePosition.load (std::memory_order_relaxed);
    const double longestMs = masterClock.takeMaxCallbackMs();
    const int blockSamples = masterClock.lastBlockSizeSamples.load (std::memory_order_relaxed);
    const double rateHz = masterClock.getSampleRateHz();

    // The budget is the time one block lasts: 480 samples at 48000 Hz give 10 ms, so a longest
    // callback of 2.5 ms is 25 percent. With no rate or block size yet, both figures are logged as
    // 0.
    const double budgetMs = rateHz > 0.0 && blockSamples > 0 ? blockSamples * 1000.0 / rateHz : 0.0;
    const double budgetShare = budgetMs > 0.0 ? longestMs / budgetMs * 100.0 : 0.0;
    logMessage (logDebug, "perf.audio",
                "cb#" + juce::String ((juce::int64) callbacks) + " playing=" + onOff (engine.isPlaying())
                    + " pos=" + juce::String ((juce::int64) samplePosition) + " elapsedMs=" + juce::String (longestMs, 3)
                    + " budgetMs=" + juce::String (budgetMs, 3) + " budgetPct=" + juce::String (budgetShare, 1));
    perfAudioMs = nowMs;
}

//==============================================================================
void PlayheadEmitter::sendTrackLevels (bool playing, double rawPositionMs)
{
    engine.getTrackLevels (trackLevels);
    const bool active = std::any_of (trackLevels.begin(), trackLevels.end(), [] (const TrackLevel& level)
                                     { return level.peakL > activityThreshold || level.peakR > activityThreshold; });

    if (! playing)
    {
        perfTrackPeaks.clear();
    }
    else
    {
        for (const auto& level : trackLevels)
        {
            // A track seen for the first time in this window gets an entry starting at zero. One
            // that disappears keeps its entry until the line is written or playback stops.
            auto& peaks = perfTrackPeaks[level.trackId];
            peaks.left = std::max (peaks.left, level.peakL);
            peaks.right = std::max (peaks.right, level.peakR);
        }

        const double nowMs = clock();
        // With no tracks the time stamp is left alone, so a track that appears after a long gap is
        // logged on its first playing tick.
        if (nowMs - perfTracksMs >= perfLevelsIntervalMs && ! perfTrackPeaks.empty())
        {
            auto line = "playing=1 posMs=" + juce::String (rawPositionMs, 1);
            for (const auto& [id, peaks] : perfTrackPeaks)
                line << " [" << id << " L=" << juce::String (peaks.left, 5) << " R=" << juce::String (peaks.right, 5) << "]";
            logMessage (logDebug, "perf.tracks", line);
            perfTracksMs = nowMs;
            perfTrackPeaks.clear();
        }
    }

    // With no track there is no meter to bring down: the trailing quiet
    // message is skipped too, so an empty list is never sent.
    if ((active || tracksWereActive) && ! trackLevels.empty())
    {
        juce::Array<juce::var> tracks;
        tracks.ensureStorageAllocated ((int) trackLevels.size());
        for (const auto& level : trackLevels)
        {
            // The var made from it takes shared ownership, so there is nothing to delete here.
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("id", level.trackId);
            entry->setProperty ("peakL", level.peakL);
            entry->setProperty ("peakR", level.peakR);
            tracks.add (juce::var (entry));
        }
        // Replaces the previous tick's array in the reused payload.
        objectOf (trackLevelsPayload).setProperty ("tracks", std::move (tracks));
        send ("TRACK_LEVELS", trackLevelsPayload);
    }
    // Updated even when nothing was sent: once the list is empty this turns false, so no trailing
    // message is left over for tracks added later.
    tracksWereActive = active;
}

} // namespace quorvalen
