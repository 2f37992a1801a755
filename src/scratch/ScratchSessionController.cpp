/*
 * Runs one scratch session at a time, driving a record under a platter, an optional backing track
 * beside it and a recorder for performances. Background preparation hands in audio by session id,
 * and results for a session that is gone are refused. Frontend controls and MIDI events pass the
 * same ownership rules before they move the platter or fader, then update the session record, the
 * sources and the recorder together. The private helpers expect the caller to hold the mutex,
 * which is not recursive, so they must not call the locking public methods. Ends of playback are
 * noticed only when polled or when a control arrives.
 */
#include "scratch/ScratchSessionController.h"

#include "core/Logger.h"
#include "core/MonotonicClock.h"
#include "scratch/ScratchSessionSources.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{
namespace
{
constexpr const char* replayLogTag = "scratch-replay";

// Used for session ids and pattern ids alike: a fresh random id keeps late results of a closed
// session from matching the next one.
juce::String newRandomId() { return juce::Uuid().toString().toLowerCase(); }

// Gate for both kinds of prepared audio. The null test comes first because the others dereference
// the buffer; a NaN rate fails too, since its comparison with 0.0 is false.
bool isUsableAudio (const ScratchSessionController::SharedBuffer& buffer, double sampleRateHz)
{
    return buffer != nullptr && buffer->getNumSamples() > 0 && buffer->getNumChannels() > 0 && sampleRateHz > 0.0;
}

/** The crossfader opens toward the deck that claims the platter first. */
double crossfaderPositionFacing (int deck) { return deck == 1 ? 0.0 : 1.0; }

// An absent value becomes a void var, which JUCE writes as JSON null, so the key stays in the
// message instead of vanishing.
juce::var optionalInt (const std::optional<int>& value) { return value ? juce::var (*value) : juce::var(); }

/** The body of "SCRATCH_SESSION_STATE", keys in their fixed order. */
juce::var writeSessionState (const ScratchSessionReport& report)
{
    // The reference-counted object belongs to the returned var, which frees it with its last
    // reference; nothing here deletes it.
    auto* object = new juce::DynamicObject();
    object->setProperty ("protocolVersion", 1);
    object->setProperty ("sessionId", report.sessionId);
    object->setProperty ("clipId", report.clipId);
    object->setProperty ("status", toText (report.status));
    object->setProperty ("preparationProgress", report.preparationProgress);
    object->setProperty ("positionUs", juce::var (report.positionUs));
    object->setProperty ("durationUs", juce::var (report.durationUs));
    object->setProperty ("platterTurns", report.platterTurns);
    object->setProperty ("playbackRate", report.playbackRate);
    object->setProperty ("crossfader", report.crossfader);
    object->setProperty ("crossfaderReversed", report.crossfaderReversed);
    object->setProperty ("ownerDeviceIdentifier",
                         report.ownerDeviceIdentifier ? juce::var (*report.ownerDeviceIdentifier) : juce::var());
    object->setProperty ("selectedDeck", optionalInt (report.selectedDeck));
    object->setProperty ("ownerDeck", optionalInt (report.ownerDeck));
    object->setProperty ("touched", report.touched);
    object->setProperty ("armed", report.armed);
    object->setProperty ("backingStatus", toText (report.backingStatus));
    object->setProperty ("backingDurationUs", juce::var (report.backingDurationUs));
    object->setProperty ("backingPositionUs", juce::var (report.backingPositionUs));
    object->setProperty ("backingLoop", report.backingLoop);
    object->setProperty ("backingGain", report.backingGain);
    object->setProperty ("scratchMonitorGain", report.scratchMonitorGain);
    object->setProperty ("replaying", report.replaying);
    object->setProperty ("replayPositionNormalized", report.replayPositionNormalized);
    // Unlike the nullable keys above, the two error keys are left out altogether when their text
    // is empty.
    if (report.backingError.isNotEmpty())
        object->setProperty ("backingError", report.backingError);
    if (report.error.isNotEmpty())
        object->setProperty ("error", report.error);
    return juce::var (object);
}
/** The body of "SCRATCH_PATTERN_RECORDED". */
juce::var writePatternRecorded (const juce::String& sessionId, const ScratchPattern& pattern)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("protocolVersion", 1);
    object->setProperty ("sessionId", sessionId);
    object->setProperty ("pattern", writeScratchPattern (pattern));
    return juce::var (object);
}
} // namespace

juce::String scratchRecordingName (const juce::Time& localTime)
{
    const auto hours = localTime.getHours();
    // Midnight and noon both read 12: hour 0 at minute 5 gives "12:05am", hour 12 gives "12:05pm"
    // and hour 13 gives "1:05pm".
    const auto hour12 = hours % 12 == 0 ? 12 : hours % 12;
    // English month names whatever the system's language: the name is data.
    static const char* const months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    // JUCE counts months from 0, so the number indexes the table directly, and the padding keeps
    // minute 5 from reading as "1:5".
    return "Scratch " + juce::String (localTime.getDayOfMonth()) + " " + months[localTime.getMonth()] + " "
           + juce::String (localTime.getYear()) + " " + juce::String (hour12) + ":"
           + juce::String (localTime.getMinutes()).paddedLeft ('0', 2) + (hours < 12 ? "am" : "pm");
}

juce::String toText (ScratchStatus status)
{
    // There is no default case, so a compiler that checks enum switches can point out a status
    // added without a text. Such a status would reach the frontend as an empty string.
    switch (status)
    {
        case ScratchStatus::preparing: return "preparing";
        case ScratchStatus::ready: return "ready";
        case ScratchStatus::playing: return "playing";
        case ScratchStatus::paused: return "paused";
        case ScratchStatus::recording: return "recording";
        case ScratchStatus::error: return "error";
    }
    return {};
}

juce::String toText (BackingStatus status)
{
    switch (status)
    {
        case BackingStatus::none: return "none";
        case BackingStatus::preparing: return "preparing";
        case BackingStatus::ready: return "ready";
        case BackingStatus::error: return "error";
    }
    return {};
}

/** The open session's record. */
struct ScratchSessionController::Session
{
    juce::String sessionId, clipId;
    ScratchStatus status = ScratchStatus::preparing;
    juce::String error;
    double preparationProgress = 0.0;
    std::optional<int> selectedDeck;
    std::optional<int> ownerDeck;  // present while the platter is held
    std::optional<juce::String> ownerDeviceIdentifier;  // none when the frontend holds it
    std::optional<int> gainDeck { 1 };  // whose side of the crossfader counts while nobody holds the platter
    // The one device whose crossfader is accepted. Claiming a free platter or selecting a deck
    // over MIDI sets it; otherwise the first device to move its fader takes it.
    std::optional<juce::String> crossfaderDevice;
    double crossfaderValue = 0.0;     // direction applied: recorded and used by the gain law
    double crossfaderPosition = 0.0;  // as the frontend or the hardware reports it
    double lastPlatterTimeMs = 0.0;   // 0 = no platter move yet
    // Running position in turns: where the platter stood when the hold began plus each jog delta
    // since. Meaningful only while jogTurnsValid is true.
    double jogTurns = 0.0;
    bool jogTurnsValid = false;
    bool directionReversed = false;   // used by the gain law
    bool crossfaderReversed = false;  // reported
    // While set, the next touch or move of the platter starts a recording, which clears it again.
    bool armed = false;
    // Becomes true with the first real fader report. Until then, claiming or selecting a deck may
    // turn the fader toward that deck.
    bool crossfaderSet = false;
    BackingStatus backingStatus = BackingStatus::none;
    juce::String backingError;
    juce::int64 backingDurationUs = 0;
    bool backingLoaded = false;  // the backing source holds this session's buffer
    BackingGeneration backingGeneration = 0;  // of the latest accepted prepare; 0 before one
    // Honoured only in the playing status: a recording still ends with the backing.
    bool backingLoop = false;
    // Kept in the session so that a gain chosen before or during preparation can be applied when
    // the buffer arrives.
    double backingGain = 1.0;
    double scratchGain = defaultScratchGain;

    // Its own inverse: reversed, 0.2 becomes 0.8 and 0.8 becomes 0.2 again. The same function
    // therefore turns a position into a value and a value back into a position.
    double applyDirection (double position) const { return directionReversed ? 1.0 - position : position; }
};

ScratchSessionController::ScratchSessionController (SessionTurntable& scratchSource, SessionBacking& backingSource,
                                                    const MonotonicClock& clockToUse)
    : source (scratchSource), backing (backingSource), clock (clockToUse), recorder (clockToUse)
{
}

// Defaulted here rather than in the header because destroying the owned Session needs its complete
// type.
ScratchSessionController::~ScratchSessionController() = default;

//==============================================================================
bool ScratchSessionController::matches (const juce::String& sessionId) const
{
    return session != nullptr && session->sessionId == sessionId;
}

bool ScratchSessionController::isBackingReady() const
{
    // Both tests are needed: failPreparation drops the backing buffer but leaves backingStatus
    // alone, so the status can still say ready with nothing loaded.
    return session != nullptr && session->backingStatus == BackingStatus::ready && session->backingLoaded;
}

// Discards a running recording instead of finishing it, so closing a session does not produce a
// pattern. The flags about the source are cleared along with it, since they outlive the session
// record and the next session would inherit them.
void ScratchSessionController::closeSessionLocked()
{
    recorder.cancel();
    // A replay belongs to its session: left running it would carry on over
    // the next session's buffer.
    if (replaying)
        stopReplayLocked();
    source.stop();
    commandedTouched = false;
    sourceLoaded = false;
    backing.clear();
    session.reset();
}

juce::String ScratchSessionController::openSession (const juce::String& clipId)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Opening needs no prior close. The old id stops matching at once, and controls for the new
    // session are refused until its own audio has arrived, because closing cleared sourceLoaded.
    if (session != nullptr)
        closeSessionLocked();

    session = std::make_unique<Session>();
    session->sessionId = newRandomId();
    session->clipId = clipId;
    return session->sessionId;
}

bool ScratchSessionController::closeSession (const juce::String& sessionId)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (! matches (sessionId))
        return false;
    closeSessionLocked();
    return true;
}

// Closes whatever is open without knowing its id, unlike closeSession, which refuses an id that is
// not the current one.
void ScratchSessionController::reset()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (replaying)
        stopReplayLocked();
    if (session != nullptr)
        closeSessionLocked();
}

bool ScratchSessionController::hasSession() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return session != nullptr;
}

bool ScratchSessionController::isSessionOpen (const juce::String& sessionId) const
{
    const std::lock_guard<std::mutex> guard (lock);
    return matches (sessionId);
}

bool ScratchSessionController::completePreparation (const juce::String& sessionId, SharedBuffer buffer,
                                                    double sampleRateHz)
{
    const std::lock_guard<std::mutex> guard (lock);
    // A refusal changes nothing: a session offered unusable audio stays preparing until
    // failPreparation or a good buffer comes. The status is not tested, so a good buffer also
    // brings a session back from the error status.
    if (! matches (sessionId) || ! isUsableAudio (buffer, sampleRateHz))
        return false;

    source.setBuffer (std::move (buffer), sampleRateHz);
    // From here on the platter, fader and backing controls are accepted; they all test this flag.
    sourceLoaded = true;
    commandedTouched = false;
    session->status = ScratchStatus::ready;
    session->preparationProgress = 1.0;
    session->error.clear();
    return true;
}

// The session stays open in the error status, so the message can be reported and the id still
// closes it. Controls are refused from then on, because sourceLoaded is false.
bool ScratchSessionController::failPreparation (const juce::String& sessionId, const juce::String& message)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (! matches (sessionId))
        return false;

    if (replaying)
        stopReplayLocked();
    recorder.cancel();
    source.stop();
    commandedTouched = false;
    sourceLoaded = false;
    backing.clear();
    session->backingLoaded = false;
    session->status = ScratchStatus::error;
    // An empty error would be left out of the state message, and the frontend would see the error
    // status without a reason.
    session->error = message.isNotEmpty() ? message : juce::String ("Scratch preparation failed");
    return true;
}

bool ScratchSessionController::setPreparationProgress (const juce::String& sessionId, double progress)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Progress that arrives after completion or failure is refused, so it cannot pull a ready
    // session back from 1.0.
    if (! matches (sessionId) || session->status != ScratchStatus::preparing)
        return false;
    session->preparationProgress = std::clamp (progress, 0.0, 1.0);
    return true;
}

ScratchSessionController::SharedBuffer ScratchSessionController::preparedBuffer() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return source.getBuffer();
}

double ScratchSessionController::preparedSampleRate() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return source.getSourceRateHz();
}

//==============================================================================
std::optional<ScratchSessionController::BackingGeneration>
    ScratchSessionController::beginBackingPreparation (const juce::String& sessionId)
{
    const std::lock_guard<std::mutex> guard (lock);
    // Refused during a recording, because clearing the backing would take away the track the
    // performer is playing to.
    if (! matches (sessionId) || session->status == ScratchStatus::recording)
        return std::nullopt;
    backing.clear();
    session->backingLoaded = false;
    session->backingStatus = BackingStatus::preparing;
    session->backingError.clear();
    session->backingDurationUs = 0;
    // Counted per controller, not per session, so a new session does not reuse an old number. If
    // one preparation gets 7 and a second gets 8, the first one's late result carries 7 and is
    // refused, whichever finishes first.
    session->backingGeneration = ++lastBackingGeneration;
    return session->backingGeneration;
}

bool ScratchSessionController::isBackingGenerationCurrent (const juce::String& sessionId,
                                                           BackingGeneration generation) const
{
    const std::lock_guard<std::mutex> guard (lock);
    return matches (sessionId) && session->backingGeneration == generation;
}

bool ScratchSessionController::completeBackingPreparation (const juce::String& sessionId, BackingGeneration generation,
                                                           SharedBuffer buffer, double sampleRateHz)
{
    const std::lock_guard<std::mutex> guard (lock);
    // The generation alone is not enough. clearBacking leaves it unchanged and sets the status to
    // none, so the preparing test is what refuses a result that arrives after the backing was
    // cleared.
    if (! matches (sessionId) || session->backingGeneration != generation
        || session->backingStatus != BackingStatus::preparing || ! isUsableAudio (buffer, sampleRateHz))
        return false;

    backing.setBuffer (std::move (buffer), sampleRateHz);
    // Sends the session's gain to the source with the new buffer, since it may have been set while
    // there was no backing.
    backing.setGain (static_cast<float> (session->backingGain));
    session->backingLoaded = true;
    session->backingStatus = BackingStatus::ready;
    session->backingError.clear();
    session->backingDurationUs = backing.durationUs();
    return true;
}

bool ScratchSessionController::failBackingPreparation (const juce::String& sessionId, BackingGeneration generation,
                                                       const juce::String& message)
{
    const std::lock_guard<std::mutex> guard (lock);
    // The same tests as on success, so a superseded preparation that fails cannot wipe out the
    // backing that replaced it.
    if (! matches (sessionId) || session->backingGeneration != generation
        || session->backingStatus != BackingStatus::preparing)
        return false;
    backing.clear();
    session->backingLoaded = false;
    session->backingStatus = BackingStatus::error;
    session->backingError = message.isNotEmpty() ? message : juce::String ("Backing preparation failed");
    session->backingDurationUs = 0;
    return true;
}

bool ScratchSessionController::clearBacking (const juce::String& sessionId)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (! matches (sessionId) || session->status == ScratchStatus::recording)
        return false;
    // A preparation still under way is not cancelled here, but its result will be refused, as the
    // status is no longer preparing.
    backing.clear();
    session->backingLoaded = false;
    session->backingStatus = BackingStatus::none;
    session->backingError.clear();
    session->backingDurationUs = 0;
    return true;
}

// Starts from the top, whereas resumeBacking carries on from the current position.
bool ScratchSessionController::startBacking()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (! isBackingReady())
        return false;
    backing.seekUs (0);
    backing.setPlaying (true);
    return true;
}

void ScratchSessionController::stopBacking()
{
    const std::lock_guard<std::mutex> guard (lock);
    backing.setPlaying (false);
    backing.seekUs (0);
}

// Does nothing without a ready backing, so callers such as startPatternRecording need not check
// first. The caller holds the lock.
void ScratchSessionController::resumeBacking()
{
    if (isBackingReady())
        backing.setPlaying (true);
}

void ScratchSessionController::pauseBacking() { backing.setPlaying (false); }

//==============================================================================
bool ScratchSessionController::handlePlaybackEnd()
{
    if (session == nullptr || ! sourceLoaded)
        return false;

    bool replayEnded = false;
    if (isBackingReady())
    {
        // With a backing the session ends with the backing; the record's own
        // end only matters when it ends a replay.
        replayEnded = source.takeEndedFlag() && replaying;
        // The backing is still running, so the session carries on, and the only thing that may
        // have changed is a replay that reached its end.
        if (! backing.takeEndedFlag())
        {
            if (replayEnded)
                replaying = false;
            return replayEnded;
        }
        // A looping backing starts over without leaving the playing status. In any other status,
        // recording included, its end falls through to the full stop below.
        if (session->backingLoop && session->status == ScratchStatus::playing)
        {
            backing.seekUs (0);
            resumeBacking();
            if (replayEnded)
                replaying = false;
            return replayEnded;
        }
    }
    else if (! source.takeEndedFlag())
    {
        return false;
    }

    source.setPlaying (false);
    pauseBacking();
    if (session->status == ScratchStatus::recording)
    {
        // The same ending as a stop: the ring holds the performance's tail,
        // and a MIDI performance has no other platter points.
        finishPatternRecording();
        session->armed = false;
    }
    // Rewinding must wait until the recording is finished, because finishPatternRecording reads
    // the platter's final turns from the source and would otherwise store the start position.
    source.seekUs (0);
    backing.seekUs (0);
    // Other statuses are kept: a replay started while paused, for instance, leaves the session
    // paused.
    if (session->status == ScratchStatus::playing || session->status == ScratchStatus::recording)
        session->status = ScratchStatus::ready;
    replaying = false;
    return true;
}

// Needs to be called regularly. Without it an end would go unnoticed until the next control or
// play/pause press, and the gesture ring would overflow during a long recording. True tells the
// caller that there is a new state to send.
bool ScratchSessionController::pollPlaybackEnd()
{
    const std::lock_guard<std::mutex> guard (lock);
    const bool changed = handlePlaybackEnd();
    // The ring holds 16383 blocks (under 22 s of 64-sample blocks at 48 kHz):
    // drained only at the stop, a long performance would lose its tail.
    if (recorder.isRecording())
        drainGestureRing();
    return changed;
}

//==============================================================================
void ScratchSessionController::setSourceTouched (bool touched)
{
    // Only a real change of the flag moves commandedTouchAtUs. A repeated touch keeps the time of
    // the first, which drainGestureRing uses as its limit.
    if (touched != commandedTouched)
    {
        // What the ring holds so far was rendered under the old hand flag.
        if (recorder.isRecording())
            drainGestureRing();
        // The flag changes after the drain because the drain compares each entry with it; changed
        // first, correctly stamped older entries would be taken for stale ones.
        commandedTouched = touched;
        commandedTouchAtUs = recorder.elapsedUs();
    }
    source.setTouched (touched);
}

void ScratchSessionController::drainGestureRing()
{
    // Ring times count output samples to the end of each block, so they run
    // up to a block ahead of the recorder's clock. An entry read now was
    // rendered before now; one whose hand flag differs from the last command
    // was rendered before that command. Placing each no later than that
    // moment keeps a release from being followed by a stale touched point.
    const auto drainedAtUs = recorder.elapsedUs();
    while (const auto sample = source.popGestureSample())
    {
        // Example: the hand was released at 5000 and the ring is drained at 6000. An entry still
        // marked touched and stamped 5300 goes in at 4999, just before the release; an untouched
        // one stamped 6100 goes in at 5999.
        const auto boundUs = sample->touched == commandedTouched ? drainedAtUs : commandedTouchAtUs;
        recorder.addPlatterSampleAt (std::min (sample->timeUs, boundUs - 1), sample->turns, sample->touched);
    }
}

void ScratchSessionController::recordPlatterSample()
{
    if (! recorder.isRecording())
        return;
    // Drained first so that the older points from the ring, each placed before this moment,
    // precede the point added now.
    drainGestureRing();
    // The hand flag as commanded: the source reports its own only after the
    // next block has applied it.
    recorder.addPlatterSample (source.getState().platterTurns, commandedTouched);
}

void ScratchSessionController::applyPlatterDelta (double deltaTurns, double clientTimeMs)
{
    // A first move has no predecessor to measure from, so it counts as lasting one 60 Hz frame.
    constexpr double firstMoveSeconds = 1.0 / 60.0;
    constexpr double minGapSeconds = 0.001, maxGapSeconds = 0.25;

    // A client time of 0, a negative one or one that is not finite is replaced by the controller's
    // own clock, converted from microseconds to milliseconds.
    const auto timeMs = std::isfinite (clientTimeMs) && clientTimeMs > 0.0
                            ? clientTimeMs
                            : static_cast<double> (clock.nowUs()) / 1000.0;
    // The lower limit prevents a division by zero when two moves carry the same time, and covers
    // times that run backwards. The upper one makes a move after a three-second rest count as 0.25
    // s, so that it is not slowed to almost nothing.
    const auto gapSeconds = session->lastPlatterTimeMs > 0.0
                                ? std::clamp ((timeMs - session->lastPlatterTimeMs) / 1000.0, minGapSeconds, maxGapSeconds)
                                : firstMoveSeconds;
    // Seconds of record per second of real time, with the sign giving the direction. A move of
    // 0.01 turns 20 ms after the last is 0.5 turns per second, multiplied by secondsPerTurn and
    // then limited both ways.
    const auto speed = std::clamp (deltaTurns * secondsPerTurn / gapSeconds, -maxPlatterSpeed, maxPlatterSpeed);
    source.setPlatterVelocity (speed, platterMoveHoldSeconds);
    session->lastPlatterTimeMs = timeMs;
}

// Shared by the frontend and MIDI paths, for a platter nobody holds. gainDeck outlasts the hold,
// so releasing the platter does not by itself change which side of the fader is heard.
void ScratchSessionController::claimDeckFor (int deck)
{
    session->ownerDeck = deck;
    session->gainDeck = deck;
    // Opens the fader fully for the claiming deck. Deck 1 gets position 0.0, which is value 0.0,
    // or 1.0 when reversed; updateScratchGain turns either into a gain of 1.0.
    if (! session->crossfaderSet)
    {
        session->crossfaderPosition = crossfaderPositionFacing (deck);
        session->crossfaderValue = session->applyDirection (session->crossfaderPosition);
    }
    // The next move belongs to a new hold, so its speed must not be measured from the previous
    // holder's last move.
    session->lastPlatterTimeMs = 0.0;
    if (recorder.isRecording())
    {
        // A claim during a recording names the performing deck, and the
        // crossfader's turn toward it is part of the performance: without it
        // the replay would play the other side of the fader.
        recorder.setOwnerDeck (deck);
        recorder.addCrossfaderJump (session->crossfaderValue);
    }
}

// Grants the frontend the platter when it is free or already held by the frontend on the same
// deck. Repeated moves therefore pass, while a MIDI device's hold or the other deck's refuses
// them.
bool ScratchSessionController::beginPlatterTouch (int deck)
{
    if (session->ownerDeviceIdentifier)
        return false;
    if (session->ownerDeck && *session->ownerDeck != deck)
        return false;
    if (! session->ownerDeck)
        claimDeckFor (deck);
    setSourceTouched (true);
    updateScratchGain();
    return true;
}

// A held platter's deck decides, otherwise gainDeck. The value already has the direction applied,
// so the law mirrors with it: position 0.25 on deck 1 gives 1 - 0.25 = 0.75, or reversed x = 0.75,
// again 0.75. With a scratch gain of 0.5 the source gets 0.375.
void ScratchSessionController::updateScratchGain()
{
    const auto deck = session->ownerDeck ? session->ownerDeck : session->gainDeck;
    const auto x = session->crossfaderValue;
    double gain = 1.0;
    if (deck == 1)
        gain = session->directionReversed ? x : 1.0 - x;
    else if (deck == 2)
        gain = session->directionReversed ? 1.0 - x : x;
    source.setGain (static_cast<float> (gain * session->scratchGain));
}

bool ScratchSessionController::startPatternRecording()
{
    if (session->status == ScratchStatus::recording)
        return false;

    // Performance and backing share a starting point, as startPatternReplay also plays the backing
    // from its beginning.
    backing.seekUs (0);
    PatternRecordingStart start;
    start.patternId = newRandomId();
    start.name = scratchRecordingName (juce::Time::getCurrentTime());
    start.sessionId = session->sessionId;
    start.clipId = session->clipId;
    // With nobody on the platter, as after a plain record start, deck 1 stands in; a claim during
    // the recording replaces it.
    start.ownerDeck = session->ownerDeck.value_or (1);
    start.initialTurns = source.getState().platterTurns;
    start.initialCrossfader = session->crossfaderValue;
    start.initialTouched = commandedTouched;
    if (! recorder.begin (start))
        return false;

    source.beginGestureCapture();
    // The recorder's time starts afresh, so a touch time left from before would be a wrong limit
    // for the first ring entries.
    commandedTouchAtUs = 0;
    source.setPlaying (true);  // the motor runs during a recording
    // Without a ready backing this does nothing, and the recording then ends with the record
    // itself.
    resumeBacking();
    session->status = ScratchStatus::recording;
    session->armed = false;
    return true;
}

// Completes the pattern but leaves status, motor and backing to the caller, because a stop and an
// end of playback treat them differently. A deck held at this moment overrides the one stored
// earlier.
void ScratchSessionController::finishPatternRecording()
{
    if (session->ownerDeck)
        recorder.setOwnerDeck (*session->ownerDeck);
    // Capture ends before the last drain, so the drain takes what remains, and the closing point
    // added by finish comes after it.
    source.endGestureCapture();
    drainGestureRing();
    recorder.finish (source.getState().platterTurns, commandedTouched, session->crossfaderValue);
}

// Stops both sources where they are; only an end of playback rewinds them. The finished pattern
// then waits in the recorder for getSessionSnapshot or takeRecordedPattern.
void ScratchSessionController::stopPatternRecording()
{
    finishPatternRecording();
    source.setPlaying (false);
    pauseBacking();
    session->status = ScratchStatus::ready;
    session->armed = false;
}

//==============================================================================
bool ScratchSessionController::applyControl (const ScratchControl& control)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (! matches (control.sessionId) || ! sourceLoaded)
        return false;
    // A pending end is applied before the status is read. A record stop that arrives just after
    // the backing ran out thus finds the recording already finished and is refused, instead of
    // finishing it twice.
    handlePlaybackEnd();
    // The action is a plain number from the request, checked before the cast. The test relies on
    // play being the lowest action and backingLoop the highest, so one added beyond them must move
    // the limit.
    if (control.action < static_cast<int> (ScratchAction::play)
        || control.action > static_cast<int> (ScratchAction::backingLoop))
        return false;

    auto& s = *session;
    const bool recording = s.status == ScratchStatus::recording;
    switch (static_cast<ScratchAction> (control.action))
    {
        case ScratchAction::play:
            if (! isBackingReady())
                return false;
            // A backing that ran to its end starts over; one that was paused goes on from where it
            // stood.
            if (backing.isAtEnd())
                backing.seekUs (0);
            resumeBacking();
            // Play is allowed during a recording, but must not replace that status, or the
            // recording could no longer be stopped.
            s.status = recording ? ScratchStatus::recording : ScratchStatus::playing;
            return true;

        // Pauses only the backing and leaves the record alone. It is refused while recording, as
        // the paused status would hide that a recording runs.
        case ScratchAction::pause:
            if (recording)
                return false;
            pauseBacking();
            s.status = ScratchStatus::paused;
            return true;

        case ScratchAction::recordArm:
            if (recording)
                return false;
            s.armed = true;
            return true;

        case ScratchAction::recordDisarm:
            if (! s.armed)
                return false;
            s.armed = false;
            return true;

        case ScratchAction::recordStart:
            return ! recording && startPatternRecording();

        case ScratchAction::recordStop:
            if (! recording)
                return false;
            stopPatternRecording();
            return true;

        case ScratchAction::seek:
            if (! isBackingReady())
                return false;
            backing.seekUs (control.positionUs);
            return true;

        case ScratchAction::platterMove:
            // beginPlatterTouch comes last because it claims the deck and lays the hand on the
            // record; the earlier tests must refuse without such effects.
            if (replaying || ! control.deck || ! beginPlatterTouch (*control.deck))
                return false;
            // Started after the claim, so the pattern begins with the right deck and a touched
            // platter, and before the speed is set, so that this first move is part of it.
            if (s.armed)
                startPatternRecording();
            applyPlatterDelta (control.deltaTurns, control.clientTimeMs);
            recordPlatterSample();
            return true;

        case ScratchAction::platterTouch:
            if (replaying || ! control.deck)
                return false;
            if (control.touched)
            {
                if (! beginPlatterTouch (*control.deck))
                    return false;
                s.lastPlatterTimeMs = 0.0;
                if (s.armed)
                    startPatternRecording();
            }
            else
            {
                // Only the deck the frontend itself holds can be released here; a release for a
                // free platter, the other deck or a MIDI hold is refused.
                if (! s.ownerDeck || s.ownerDeviceIdentifier || *s.ownerDeck != *control.deck)
                    return false;
                setSourceTouched (false);
                s.ownerDeck.reset();
                s.lastPlatterTimeMs = 0.0;
            }
            // Also needed after a release: selectMidiDeck may have changed gainDeck during the
            // hold, and it takes effect only now.
            updateScratchGain();
            recordPlatterSample();
            return true;

        case ScratchAction::crossfader:
            if (replaying)
                return false;
            // The frontend sends a bare position, so the direction is applied here; the position
            // is what gets reported and the value what gets recorded.
            s.crossfaderPosition = std::clamp (control.crossfader, 0.0, 1.0);
            s.crossfaderValue = s.applyDirection (s.crossfaderPosition);
            s.crossfaderSet = true;
            updateScratchGain();
            if (recorder.isRecording())
                recorder.addCrossfaderSample (s.crossfaderValue);
            return true;

        case ScratchAction::backingGain:
            s.backingGain = std::clamp (control.gain, 0.0, 1.0);
            backing.setGain (static_cast<float> (s.backingGain));
            return true;

        case ScratchAction::scratchGain:
            s.scratchGain = std::clamp (control.gain, 0.0, 1.0);
            updateScratchGain();
            return true;

        case ScratchAction::backingLoop:
            s.backingLoop = control.enabled;
            return true;
    }
    return false;
}

std::optional<ScratchPattern> ScratchSessionController::takeRecordedPattern()
{
    return recorder.takeFinished();
}

//==============================================================================
ScratchSessionReport ScratchSessionController::reportLocked() const
{
    const auto& s = *session;
    ScratchSessionReport report;
    report.sessionId = s.sessionId;
    report.clipId = s.clipId;
    report.status = s.status;
    report.error = s.error;
    report.preparationProgress = s.preparationProgress;
    report.crossfader = s.crossfaderPosition;
    report.crossfaderReversed = s.crossfaderReversed;
    report.selectedDeck = s.selectedDeck;
    report.ownerDeck = s.ownerDeck;
    report.ownerDeviceIdentifier = s.ownerDeviceIdentifier;
    report.armed = s.armed;
    report.backingStatus = s.backingStatus;
    report.backingError = s.backingError;
    report.backingDurationUs = s.backingDurationUs;
    report.backingPositionUs = isBackingReady() ? backing.positionUs() : 0;
    report.backingLoop = s.backingLoop;
    report.backingGain = s.backingGain;
    report.scratchMonitorGain = s.scratchGain;

    if (sourceLoaded)
    {
        const auto state = source.getState();
        report.positionUs = state.positionUs;
        report.durationUs = state.durationUs;
        report.platterTurns = state.platterTurns;
        report.playbackRate = state.playbackRate;
        report.touched = state.touched;
        // Both must agree: the source may already have finished a replay whose end the controller
        // has not yet handled.
        report.replaying = replaying && state.replaying;
        report.replayPositionNormalized = state.replayProgress;
        // During a replay the fader shown follows the pattern. Recorded values have the direction
        // applied, so a reversed fader is mirrored back: a recorded 0.8 is shown as 0.2.
        if (report.replaying)
            report.crossfader = s.crossfaderReversed ? 1.0 - state.crossfader : state.crossfader;
    }
    return report;
}

std::optional<ScratchSessionReport> ScratchSessionController::report() const
{
    const std::lock_guard<std::mutex> guard (lock);
    if (session == nullptr)
        return std::nullopt;
    return reportLocked();
}

std::optional<ScratchSessionSnapshot> ScratchSessionController::getSessionSnapshot()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (session == nullptr)
        return std::nullopt;
    // Everything in the snapshot comes from this one report, so its separate fields agree with the
    // payload.
    const auto report = reportLocked();
    ScratchSessionSnapshot snapshot { toText (report.status), report.crossfader, report.touched, report.replaying,
                                      writeSessionState (report), {} };
    // Asking for the finished pattern is why this method is not const, unlike report, which leaves
    // the recorder alone.
    if (const auto pattern = recorder.takeFinished())
        snapshot.recordedPatternPayload = writePatternRecorded (report.sessionId, *pattern);
    return snapshot;
}

//==============================================================================
bool ScratchSessionController::startPatternReplay (const ScratchPattern& pattern)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (session == nullptr)
    {
        logMessage (logWarn, replayLogTag, "no active scratch session for pattern replay");
        return false;
    }
    if (! sourceLoaded)
    {
        logMessage (logWarn, replayLogTag, "scratch source not active");
        return false;
    }
    if (session->status == ScratchStatus::recording)
    {
        // A replay restarts the source's clock, which the recording's
        // gesture ring is stamped on: the performance would lose its lane.
        logMessage (logWarn, replayLogTag, "no pattern replay while recording");
        return false;
    }
    auto snapshot = makePatternReplaySnapshot (pattern);
    // Both lanes are required. The refusals all come before the first change to the source, so a
    // rejected pattern leaves a replay in progress untouched.
    if (snapshot->platter.empty() || snapshot->crossfader.empty())
    {
        logMessage (logWarn, replayLogTag, "empty pattern snapshot");
        return false;
    }

    source.stopReplay();
    source.takeEndedFlag();  // an end from before this replay must not end it
    commandedTouched = false;
    source.startReplay (snapshot);
    // Moved only after startReplay has been given the snapshot; moved earlier, it would pass on an
    // emptied pointer.
    replaySnapshot = std::move (snapshot);
    if (isBackingReady())
    {
        backing.seekUs (0);
        backing.setPlaying (true);
    }
    // Until this clears, platter and crossfader moves from the frontend and from MIDI are refused,
    // so they cannot disturb the pattern.
    replaying = true;
    logMessage (logInfo, replayLogTag, "pattern replay started");
    return true;
}

// Ends a replay early and rewinds the backing. A replay that plays to its end is handled by
// handlePlaybackEnd instead.
void ScratchSessionController::stopReplayLocked()
{
    replaying = false;
    source.stopReplay();
    commandedTouched = false;
    backing.setPlaying (false);
    backing.seekUs (0);
    replaySnapshot.reset();
    logMessage (logInfo, replayLogTag, "pattern replay stopped");
}

void ScratchSessionController::stopPatternReplay()
{
    const std::lock_guard<std::mutex> guard (lock);
    stopReplayLocked();
}

bool ScratchSessionController::isReplaying() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return replaying;
}

//==============================================================================
bool ScratchSessionController::claimMidiDeck (const juce::String& device, int deck, bool touch)
{
    auto& s = *session;
    if (device.isEmpty() || (s.ownerDeck && *s.ownerDeck != deck)
        || (s.ownerDeviceIdentifier && *s.ownerDeviceIdentifier != device))
        return false;

    if (s.ownerDeck)
    {
        // An owner deck without a device identifier means a hold by the frontend, which MIDI may
        // not take over.
        if (! s.ownerDeviceIdentifier)
            return false;  // the frontend holds it
    }
    else
    {
        claimDeckFor (deck);
        s.selectedDeck = deck;
        s.ownerDeviceIdentifier = device;
        // Claiming the platter also takes over the crossfader, so another device's fader is
        // ignored from now on.
        s.crossfaderDevice = device;
        updateScratchGain();
    }
    if (touch)
        setSourceTouched (true);
    return true;
}

void ScratchSessionController::releaseHeldPlatter()
{
    auto& s = *session;
    setSourceTouched (false);
    // The speed limits let the rendered position drift from the wheel's, so the release seeks to
    // the exact sum. A hold begun at 2.0 turns with moves of +0.25 and -0.1 ends at 2.15.
    if (s.jogTurnsValid)
    {
        // Where the jog wheel's moves add up to.
        source.seekUs (static_cast<juce::int64> (turnsToSeconds (s.jogTurns) * 1000000.0));
        s.jogTurnsValid = false;
    }
    s.ownerDeck.reset();
    s.ownerDeviceIdentifier.reset();
    s.lastPlatterTimeMs = 0.0;
    updateScratchGain();
}

bool ScratchSessionController::applyMidiJog (const juce::String& device, int deck, double deltaTurns,
                                             double clientTimeMs)
{
    const std::lock_guard<std::mutex> guard (lock);
    // The claim is tested last because it changes state; a refused jog must leave the platter as
    // it was.
    if (session == nullptr || ! sourceLoaded || replaying || ! claimMidiDeck (device, deck, true))
        return false;

    auto& s = *session;
    if (s.armed)
        startPatternRecording();
    // Covers a wheel that turns without a touch message before it: the sum starts from where the
    // record is now.
    if (! s.jogTurnsValid)
    {
        s.jogTurns = source.getState().platterTurns;
        s.jogTurnsValid = true;
    }
    s.jogTurns += deltaTurns;
    // No point is added to the recorder here: the platter lane of a MIDI performance comes from
    // the gesture ring, which pollPlaybackEnd drains.
    applyPlatterDelta (deltaTurns, clientTimeMs);
    return true;
}

bool ScratchSessionController::applyMidiJogTouch (const juce::String& device, int deck, bool touched)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (replaying || session == nullptr || ! sourceLoaded)
        return false;

    auto& s = *session;
    if (touched)
    {
        if (! claimMidiDeck (device, deck, true))
            return false;
        s.lastPlatterTimeMs = 0.0;
        // Each touch starts the sum again from the record's actual position, so an earlier hold
        // cannot make the release jump.
        s.jogTurns = source.getState().platterTurns;
        s.jogTurnsValid = true;
        if (s.armed)
            startPatternRecording();
        return true;
    }

    // An empty optional is unequal to a plain value, so a free platter or one held by the frontend
    // is refused here as well.
    if (s.ownerDeviceIdentifier != device || s.ownerDeck != deck)
        return false;
    releaseHeldPlatter();
    return true;
}

bool ScratchSessionController::releaseMidiDeck (const juce::String& device, std::optional<int> deck)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (session == nullptr || ! sourceLoaded || session->ownerDeviceIdentifier != device)
        return false;
    // Without a deck, whichever one the device holds is released.
    if (deck && session->ownerDeck != deck)
        return false;
    releaseHeldPlatter();
    return true;
}

bool ScratchSessionController::applyMidiCrossfader (const juce::String& device, double value, double position,
                                                    bool reversed)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (session == nullptr || ! sourceLoaded || replaying || device.isEmpty())
        return false;

    auto& s = *session;
    if (! s.crossfaderDevice)
        s.crossfaderDevice = device;
    if (*s.crossfaderDevice != device)
        return false;

    s.crossfaderReversed = reversed;
    s.crossfaderValue = std::clamp (value, 0.0, 1.0);
    // A negative position means that the device gave none, and it is worked out from the value:
    // with the direction reversed, 0.3 gives 0.7.
    s.crossfaderPosition = position >= 0.0 ? std::min (position, 1.0) : s.applyDirection (s.crossfaderValue);
    s.crossfaderSet = true;
    updateScratchGain();
    if (recorder.isRecording())
        recorder.addCrossfaderSample (s.crossfaderValue);
    return true;
}

bool ScratchSessionController::setMidiCrossfaderReversed (const juce::String& device, bool reversed)
{
    const std::lock_guard<std::mutex> guard (lock);
    // An unchanged direction is refused because the flip below would otherwise mirror the value a
    // second time.
    if (session == nullptr || ! sourceLoaded || session->crossfaderDevice != device
        || reversed == session->directionReversed)
        return false;

    auto& s = *session;
    s.directionReversed = s.crossfaderReversed = reversed;
    // The fader itself has not moved, so its position stays and only the value is mirrored. On
    // deck 1, value 0.2 gives a gain of 0.8; mirrored to 0.8 under the reversed law it gives 0.8
    // again, so the flip is not heard.
    s.crossfaderValue = 1.0 - s.crossfaderValue;
    updateScratchGain();
    return true;
}

// Chooses the side that counts while nobody holds the platter; a current holder's deck keeps
// priority until it lets go. It works before the record is loaded, and then leaves the source's
// gain alone.
void ScratchSessionController::selectMidiDeck (const juce::String& device, int deck, bool reversed)
{
    const std::lock_guard<std::mutex> guard (lock);
    if (session == nullptr)
        return;

    auto& s = *session;
    s.selectedDeck = deck;
    s.gainDeck = deck;
    s.crossfaderDevice = device;
    s.directionReversed = s.crossfaderReversed = reversed;
    if (! s.crossfaderSet)
    {
        s.crossfaderPosition = crossfaderPositionFacing (deck);
        s.crossfaderValue = s.applyDirection (s.crossfaderPosition);
    }
    if (sourceLoaded)
        updateScratchGain();
}

bool ScratchSessionController::toggleFromMidiPlayPause()
{
    const std::lock_guard<std::mutex> guard (lock);
    if (session == nullptr || ! sourceLoaded)
        return false;

    // Read before the pending end is handled. If the recording ran out just before this press, the
    // press counts as its stop; otherwise it would arm the next recording by surprise.
    const bool wasRecording = session->status == ScratchStatus::recording;
    const bool recordingJustEnded = handlePlaybackEnd() && wasRecording;
    // One button serves three cases: it stops a running recording, arms an idle session or disarms
    // an armed one. The recording itself starts with the next touch or move of the platter.
    if (session->status == ScratchStatus::recording)
        stopPatternRecording();
    else if (! recordingJustEnded)
        session->armed = ! session->armed;
    return true;
}

} // namespace quorvalen
