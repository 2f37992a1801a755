#include "engine/clips/ClipPositioning.h"

#include "core/Logger.h"
#include "engine/MasterClockSource.h"
#include "engine/PlaybackActivity.h"
#include "engine/TimelineSamples.h"
#include "engine/clips/ClipPlayer.h"
#include "engine/clips/EngineClip.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvalen
{
namespace
{
// A clip primed from one clock position keeps its primed audio when the clock
// has moved on by less than this by the time it is switched on; beyond it,
// too little of what was primed is still ahead of the clock.
constexpr int64_t maxPrimedDriftSamples = ReadAheadSource::maxPrimeWantSamples / 2;

/** The clock has left the span a clip was primed for: moved on too far, or
    wrapped back at the loop end. */
bool clockLeftPrimedSpan (int64_t primedFrom, int64_t now)
{
    return now - primedFrom > maxPrimedDriftSamples || now < primedFrom;
}

/** Where the clip can sound, in its file's samples: the region as the
    offset source bounds it (its stop, fades and reversal lie inside it),
    slowed as far as warp can slow it while a stretcher is in use or coming.
    Unbounded while the region's length is unknown. */
SoundingSpan soundingFileSpanOf (const EngineClip& clip)
{
    const auto& timing = clip.timing;
    const auto lengthSamples = timing.lengthSamples > 0 ? timing.lengthSamples
                                                        : clip.fileLengthSamples - timing.inPointSamples;
    if (lengthSamples < 1)
        return {};
    const bool mayStretch = clip.isWarped() || clip.pendingWarpMode.isNotEmpty() || clip.chain->stretcher != nullptr;
    const double timelineSamples = mayStretch ? (double) lengthSamples / WarpStretcher::minRatio : (double) lengthSamples;
    return { timing.startSamples, timing.startSamples + (int64_t) std::ceil (timelineSamples) + 1 };
}

/** One wait, capped, for the clip's priming amount (or wantSamples); false at once past the deadline. */
bool waitPrimedBefore (const EngineClip& clip, double deadlineMs, int wantSamples = ReadAheadSource::maxPrimeWantSamples)
{
    const double remainingMs = deadlineMs - juce::Time::getMillisecondCounterHiRes();
    if (remainingMs <= 0.0)
        return false;
    return clip.readAhead().waitUntilPrimed (wantSamples,
                                             (int) std::ceil (std::min (remainingMs, (double) ReadAheadSource::maxPrimeWaitMs)));
}
} // namespace

ClipPositioning::ClipPositioning (const ClipPlayer& playerToAsk, const EngineClips& clipsToPosition,
                                  MasterClockSource& clockToUse, PlaybackActivity& activityToUse)
    : player (playerToAsk), clips (clipsToPosition), clock (clockToUse), activity (activityToUse)
{
    lookAheadTimer.startTimer (ClipPlayer::lookAheadIntervalMs);
}

ClipPositioning::~ClipPositioning()
{
    seekSettleTimer.stopTimer();
    lookAheadTimer.stopTimer();
}

bool ClipPositioning::isGateOpen() const noexcept
{
    return activity.transportRunning.load();
}

int64_t ClipPositioning::clockPosition() const noexcept
{
    return clock.samplePosition.load();
}

//==============================================================================
// One clip.

bool ClipPositioning::updateSoundingSpan (EngineClip& clip)
{
    return clip.readAhead().setSoundingFileSpan (soundingFileSpanOf (clip));
}

void ClipPositioning::retargetOrPark (EngineClip& clip, int64_t positionSamples, int keepSamples)
{
    if (updateSoundingSpan (clip) && onSoundingSpanChanged)
        onSoundingSpanChanged();
    clip.parked = ! isNear (clip, positionSamples);
    if (clip.parked)
        clip.readAhead().park (positionSamples);
    else
        clip.readAhead().retarget (positionSamples, keepSamples);
}

void ClipPositioning::alignToClock (EngineClip& clip, int keepSamples)
{
    retargetOrPark (clip, clockPosition(), keepSamples);
    clip.readAhead().requestCursorAtClock();
}

void ClipPositioning::resync (EngineClip& clip, int keepSamples)
{
    if (! player.isTrackAudible (clip.trackId))
    {
        clip.resyncPending = true;
        return;
    }
    // From the clock on: that is where the clip's next block reads, playing
    // or not, so nothing rendered with the old parameters is played again.
    alignToClock (clip, keepSamples);
    clip.resyncPending = false;
}

bool ClipPositioning::primeAndAlignToClock (EngineClip& clip, double deadlineMs)
{
    return finishPrimingAtClock (clip, startPriming (clip), deadlineMs);
}

int64_t ClipPositioning::startPriming (EngineClip& clip)
{
    const auto primedFrom = clockPosition();
    retargetOrPark (clip, primedFrom);
    return primedFrom;
}

bool ClipPositioning::finishPrimingAtClock (EngineClip& clip, int64_t primedFrom, double deadlineMs)
{
    bool primed = waitPrimedBefore (clip, deadlineMs);

    // Priming took time while the clock ran on: start again from where the
    // clock is now when too little of the primed audio is still ahead of it,
    // or the clip would starve (or play late) from its first block; and when
    // the clock wrapped at the loop end meanwhile.
    const auto now = clockPosition();
    if (clockLeftPrimedSpan (primedFrom, now))
    {
        retargetOrPark (clip, now);
        primed = waitPrimedBefore (clip, deadlineMs);
    }
    clip.readAhead().requestCursorAtClock();
    return primed;
}

bool ClipPositioning::isReadyToSwitchOn (EngineClip& clip, int64_t& primedFrom, bool giveUp)
{
    if (! giveUp && ! clip.readAhead().waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, 0))
        return false;
    const auto now = clockPosition();
    if (! giveUp && clockLeftPrimedSpan (primedFrom, now))
    {
        retargetOrPark (clip, now);
        primedFrom = now;
        return false;
    }
    clip.readAhead().requestCursorAtClock();
    return true;
}

bool ClipPositioning::soundsWithin (const EngineClip& clip, int64_t fromSamples, int64_t toSamples) const
{
    // Device samples to the clip's file samples, in which its timing counts.
    const double rateHz = clock.getSampleRateHz();
    const double toFile = rateHz > 0.0 ? clip.fileRateHz / rateHz : 1.0;
    const auto& timing = clip.timing;
    const auto sourceLength = std::max<int64_t> (
        timing.lengthSamples > 0 ? timing.lengthSamples : clip.fileLengthSamples - timing.inPointSamples, 0);
    // The longest the region can last: warped at the slowest tempo ratio,
    // then a stop ringing on after it.
    const auto longestStopSeconds = std::max (player.getBrakeDefaultSeconds(), player.getBackspinDefaultSeconds());
    const double regionEnd = (double) timing.startSamples + (double) sourceLength / WarpStretcher::minRatio
                             + (double) stopLengthSamples (longestStopSeconds, clip.fileRateHz);
    return (double) timing.startSamples < (double) toSamples * toFile && regionEnd > (double) fromSamples * toFile;
}

int64_t ClipPositioning::startWindowSamples() const noexcept
{
    const double rateHz = clock.getSampleRateHz();
    return rateHz > 0.0 ? timelineMsToSamples (ClipPlayer::startWindowMs, rateHz) : 0;
}

//==============================================================================
// Every clip.

void ClipPositioning::positionAll (int64_t positionSamples, bool cursorAtClock)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const auto position = std::max<int64_t> (positionSamples, 0);
    for (auto& [clipId, clip] : clips)
    {
        if (! player.isTrackAudible (clip->trackId))
        {
            clip->resyncPending = true;
            continue;
        }
        retargetOrPark (*clip, position);
        if (cursorAtClock)
            clip->readAhead().requestCursorAtClock();
        else
            clip->readAhead().requestCursor (position);
        clip->resyncPending = false;
    }
}

void ClipPositioning::resyncPendingClips()
{
    JUCE_ASSERT_MESSAGE_THREAD
    for (auto& [clipId, clip] : clips)
        if (clip->resyncPending)
            resync (*clip);
}

void ClipPositioning::scheduleSeekSettle()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const bool playing = isGateOpen();
    if (! playing)
        prewarmPending = true;
    seekSettleTimer.startTimer (playing ? ClipPlayer::seekSettlePlayingMs : ClipPlayer::seekSettleStoppedMs);
}

void ClipPositioning::cancelSeekSettle()
{
    JUCE_ASSERT_MESSAGE_THREAD
    seekSettleTimer.stopTimer();
    prewarmPending = false;
}

void ClipPositioning::prewarmAfterSeek()
{
    JUCE_ASSERT_MESSAGE_THREAD
    const double t0 = juce::Time::getMillisecondCounterHiRes();
    for (auto& [clipId, clip] : clips)
    {
        // A clip on a silent track waits for its track, not for this timer.
        if (! clip->resyncPending || ! player.isTrackAudible (clip->trackId))
            continue;
        if (juce::Time::getMillisecondCounterHiRes() - t0 >= ClipPlayer::seekSettleSliceMs)
        {
            seekSettleTimer.startTimer (1);
            return;
        }
        resync (*clip);
    }

    // Every audible clip now buffers from the seek on the read-ahead thread;
    // nothing waits for it here (a later play waits through its own gate), so
    // the log only says how many are warm already.
    if (prewarmPending && ! isGateOpen())
    {
        prewarmPending = false;
        int audible = 0, warm = 0;
        for (auto& [clipId, clip] : clips)
        {
            if (! player.isTrackAudible (clip->trackId))
                continue;
            ++audible;
            if (clip->readAhead().waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, 0))
                ++warm;
        }
        logMessage (logInfo, "engine", "prewarm prefetch after seek settle (pos=" + juce::String (clockPosition())
                                           + " warm=" + juce::String (warm) + "/" + juce::String (audible) + ")");
    }
}

void ClipPositioning::moveLookAheadWindow()
{
    // Only playing moves the clock; while stopped, each positioning decides.
    if (offline || ! isGateOpen())
        return;
    const auto position = clockPosition();
    for (auto& [clipId, clip] : clips)
    {
        // A clip on a silent track waits for its track (see resync).
        if (clip->resyncPending)
            continue;
        const bool near = isNear (*clip, position);
        if (clip->parked && near)
            resync (*clip);
        else if (! clip->parked && ! near)
        {
            clip->readAhead().park (position);
            clip->parked = true;
        }
    }
}

void ClipPositioning::followOfflineRender()
{
    JUCE_ASSERT_MESSAGE_THREAD
    lookAheadTimer.stopTimer();
    offline = true;
    offlineNextPosition = -1;
}

void ClipPositioning::restartOfflineWindow (int64_t positionSamples)
{
    offlineOrder.clear();
    offlineActive.clear();
    offlineOrder.reserve (clips.size());
    for (auto& [clipId, clip] : clips)
    {
        const OfflineClip entry { clip->readAhead().getSoundingSpan(), clip.get() };
        offlineOrder.push_back (entry);
        if (! clip->parked && ! clip->resyncPending)
            offlineActive.push_back (entry);
    }
    std::sort (offlineOrder.begin(), offlineOrder.end(),
               [] (const OfflineClip& a, const OfflineClip& b) { return a.span.fromSamples < b.span.fromSamples; });
    // The positioning at the start buffered what begins before this.
    const auto joined = std::lower_bound (offlineOrder.begin(), offlineOrder.end(), positionSamples + offlineLeadSamples,
                                          [] (const OfflineClip& c, int64_t from) { return c.span.fromSamples < from; });
    offlineJoined = (size_t) std::distance (offlineOrder.begin(), joined);
}

bool ClipPositioning::primeOfflineBlock (int64_t positionSamples, int numSamples, int budgetMs)
{
    jassert (PositioningThread::isCurrent());
    if (positionSamples != offlineNextPosition)
        restartOfflineWindow (positionSamples);
    offlineNextPosition = positionSamples + numSamples;

    // Those about to sound begin to buffer from the clock, whose next block
    // each then starts at. The bound is isNear's, or a clip taken here
    // would be parked again and never taken after.
    const auto joinBefore = positionSamples + offlineLeadSamples;
    for (; offlineJoined < offlineOrder.size() && offlineOrder[offlineJoined].span.fromSamples < joinBefore; ++offlineJoined)
    {
        auto& entry = offlineOrder[offlineJoined];
        auto& clip = *entry.clip;
        if (! clip.parked || clip.resyncPending)
            continue;
        retargetOrPark (clip, positionSamples);
        clip.readAhead().requestCursorAtClock();
        if (! clip.parked)
            offlineActive.push_back (entry);
    }

    // Those the render has passed give their buffers back.
    const auto passedBefore = positionSamples - BusGraph::soundingSlackSamples;
    for (size_t i = 0; i < offlineActive.size();)
    {
        auto& clip = *offlineActive[i].clip;
        if (offlineActive[i].span.toSamples > passedBefore)
        {
            ++i;
            continue;
        }
        clip.readAhead().park (positionSamples);
        clip.parked = true;
        offlineActive[i] = offlineActive.back();
        offlineActive.pop_back();
    }

    // The clips the graph renders in this block must hold it.
    const double deadlineMs = juce::Time::getMillisecondCounterHiRes() + std::max (budgetMs, 0);
    const auto soundFrom = positionSamples - BusGraph::soundingSlackSamples;
    const auto soundTo = positionSamples + numSamples + BusGraph::soundingSlackSamples;
    bool primed = true;
    for (const auto& [span, clip] : offlineActive)
        if (span.fromSamples < soundTo && span.toSamples > soundFrom && player.isTrackAudible (clip->trackId))
            primed = waitPrimedBefore (*clip, deadlineMs, numSamples) && primed;
    return primed;
}

size_t ClipPositioning::getNumBufferedClips() const
{
    return (size_t) std::count_if (clips.begin(), clips.end(), [] (const auto& entry) { return ! entry.second->parked; });
}

bool ClipPositioning::isNear (const EngineClip& clip, int64_t positionSamples) const
{
    if (offline)
    {
        const auto span = clip.readAhead().getSoundingSpan();
        return span.fromSamples < positionSamples + offlineLeadSamples
               && span.toSamples > positionSamples - BusGraph::soundingSlackSamples;
    }
    const double rateHz = clip.readAhead().getDeviceRateHz();
    const double toDevice = rateHz / clip.fileRateHz;
    const auto aheadSamples = (int64_t) (ClipPlayer::lookAheadSeconds * rateHz);
    const auto behindSamples = (int64_t) (ClipPlayer::lookBehindSeconds * rateHz);

    // Where the clip can sound, generously: its region (the offset source
    // is silent past it, however long the file), slowed as far as warp can
    // slow it, and a stop past its end. Not the file's length: a short clip
    // of a long file would hold its ring for the rest of the file, and a
    // dense arrangement of such clips would keep every ring it ever played.
    const auto& timing = clip.timing;
    const auto regionSamples = timing.lengthSamples > 0 ? timing.lengthSamples
                                                        : clip.fileLengthSamples - timing.inPointSamples;
    double lengthSamples = (double) std::max<int64_t> (regionSamples + std::max<int64_t> (-timing.inPointSamples, 0), 0);
    if (clip.isWarped())
        lengthSamples /= WarpStretcher::minRatio;
    if (const auto* brake = clip.chain->brake.get())
        lengthSamples += (double) brake->lengthSamples / WarpStretcher::minRatio;
    if (const auto* backspin = clip.chain->backspin.get())
        lengthSamples += (double) backspin->lengthSamples / WarpStretcher::minRatio;
    const auto startSamples = (int64_t) std::floor ((double) timing.startSamples * toDevice);
    const auto endSamples = startSamples + (int64_t) std::ceil (lengthSamples * toDevice);

    const auto overlaps = [&] (int64_t from, int64_t to) { return startSamples - aheadSamples <= to && from - behindSamples < endSamples; };
    if (overlaps (positionSamples, positionSamples))
        return true;
    // Nearing the loop's end, the loop's start is near too: the read-ahead
    // renders it right after the end.
    const auto loop = clock.timelineLoop.read (rateHz);
    return loop.isLoop() && positionSamples < loop.endSamples && positionSamples + aheadSamples >= loop.endSamples
           && overlaps (loop.startSamples, loop.startSamples + (positionSamples + aheadSamples - loop.endSamples));
}

bool ClipPositioning::waitForAudibleClips (int budgetMs, int wantSamples, IncompleteClips incomplete)
{
    const double deadlineMs = juce::Time::getMillisecondCounterHiRes() + std::max (budgetMs, 0);
    std::vector<std::pair<juce::String, EngineClip*>> waiting;
    for (auto& [clipId, clip] : clips)
        if (player.isTrackAudible (clip->trackId))
            waiting.emplace_back (clipId, clip.get());

    // Pass after pass, each wait capped, until all are ready or the budget is spent.
    while (! waiting.empty())
    {
        for (auto it = waiting.begin(); it != waiting.end();)
        {
            if (deadlineMs - juce::Time::getMillisecondCounterHiRes() <= 0.0)
                break;
            it = waitPrimedBefore (*it->second, deadlineMs, wantSamples) ? waiting.erase (it) : std::next (it);
        }
        if (deadlineMs - juce::Time::getMillisecondCounterHiRes() <= 0.0)
            break;
    }

    if (incomplete == IncompleteClips::named)
        for (const auto& [clipId, clip] : waiting)
            logMessage (logWarn, "engine", "prime incomplete id=" + clipId);
    return waiting.empty();
}

//==============================================================================
// A start's gate.

void ClipPositioning::beginStartPriming()
{
    JUCE_ASSERT_MESSAGE_THREAD
    startWaiting.clear();
    clipsAddedSinceStartNoted = false;
    const double rateHz = clock.getSampleRateHz();
    const auto from = clockPosition();
    const auto to = from + startWindowSamples();
    // A loop that ends inside the window plays its start within it too.
    const auto loop = clock.timelineLoop.read (rateHz);
    const bool wraps = loop.isLoop() && from < loop.endSamples && to > loop.endSamples;
    for (const auto& [clipId, clip] : clips)
    {
        if (! player.isTrackAudible (clip->trackId))
            continue;
        if (soundsWithin (*clip, from, wraps ? loop.endSamples : to)
            || (wraps && soundsWithin (*clip, loop.startSamples, loop.startSamples + (to - loop.endSamples))))
            startWaiting.push_back (clipId);
    }
}

bool ClipPositioning::isStartPrimed (StretcherWait stretchers)
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (startsHeld)
        return false;
    if (clipsAddedSinceStartNoted)
        beginStartPriming();
    const auto ready = [this, stretchers] (const juce::String& clipId)
    {
        const auto* clip = findClip (clips, clipId);
        if (clip == nullptr || ! player.isTrackAudible (clip->trackId))
            return true;
        if (stretchers == StretcherWait::awaited && clip->isAwaitingBuild())
            return false;
        return clip->readAhead().waitUntilPrimed (ReadAheadSource::maxPrimeWantSamples, 0);
    };
    startWaiting.erase (std::remove_if (startWaiting.begin(), startWaiting.end(), ready), startWaiting.end());
    return startWaiting.empty();
}

bool ClipPositioning::isStartAwaitingStretchers() const
{
    return std::any_of (startWaiting.begin(), startWaiting.end(),
                        [this] (const juce::String& clipId)
                        {
                            const auto* clip = findClip (clips, clipId);
                            return clip != nullptr && clip->isAwaitingBuild();
                        });
}

void ClipPositioning::abandonStartPriming()
{
    JUCE_ASSERT_MESSAGE_THREAD
    for (const auto& clipId : startWaiting)
        logMessage (logWarn, "engine", "prime incomplete id=" + clipId);
    startWaiting.clear();
}

} // namespace quorvalen
