#pragma once

#include "engine/scratch/ScratchSessionLink.h"
#include "scratch/ScratchPatternRecorder.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quorvalen
{
class SessionBacking;
class MonotonicClock;
class SessionTurntable;
struct PatternReplaySnapshot;

enum class ScratchStatus { preparing, ready, playing, paused, recording, error };
enum class BackingStatus { none, preparing, ready, error };

/** The name a new recording gets: "Scratch 12 Dec 2026 4:05pm" for that
    local time (day and 12-hour clock without a leading zero). */
juce::String scratchRecordingName (const juce::Time& localTime);

/** The wire names ("preparing", "ready", ...). */
juce::String toText (ScratchStatus status);
juce::String toText (BackingStatus status);

/** The frontend's session controls, by their wire number. */
enum class ScratchAction : int
{
    play = 0,
    pause,
    recordArm,
    recordDisarm,
    recordStart,
    recordStop,
    seek,
    platterMove,
    platterTouch,
    crossfader,
    backingGain,
    scratchGain,
    backingLoop
};

/** One parsed session control request; only the fields of its action count. */
struct ScratchControl
{
    juce::String sessionId;
    int action = 0;  // a ScratchAction; other numbers are refused
    std::optional<int> deck;
    juce::int64 positionUs = 0;
    double deltaTurns = 0.0;
    double clientTimeMs = 0.0;
    double crossfader = 0.0;
    double gain = 1.0;
    bool touched = false;
    bool enabled = false;
};

/** The scratch session as the frontend sees it. */
struct ScratchSessionReport
{
    juce::String sessionId, clipId;
    ScratchStatus status = ScratchStatus::preparing;
    juce::String error;
    double preparationProgress = 0.0;
    juce::int64 positionUs = 0, durationUs = 0;
    double platterTurns = 0.0, playbackRate = 0.0;
    double crossfader = 0.0;  // as reported: the position, or the replayed lane value
    bool crossfaderReversed = false;
    std::optional<int> selectedDeck, ownerDeck;
    std::optional<juce::String> ownerDeviceIdentifier;
    bool touched = false;
    bool armed = false;
    BackingStatus backingStatus = BackingStatus::none;
    juce::String backingError;
    juce::int64 backingDurationUs = 0, backingPositionUs = 0;
    bool backingLoop = false;
    double backingGain = 1.0;
    double scratchMonitorGain = 0.85;
    bool replaying = false;
    double replayPositionNormalized = 0.0;
};

/** Owns the one scratch session: which clip is scratched, its preparation,
    who holds the platter (the frontend or one MIDI device) and with which
    deck, the crossfader, the backing and its gains, arming, recording and the
    replay of a pattern. Steers the scratch and backing sources it is handed and
    feeds the recorder.

    Thread: message, every method; each takes the session lock for its whole
    run (the recorder's lock is always taken inside it). The sources are steered
    only through their message-thread operations and never waited on. */
class ScratchSessionController final : public ScratchSessionLink
{
public:
    using SharedBuffer = std::shared_ptr<const juce::AudioBuffer<float>>;

    static constexpr double defaultScratchGain = 0.85;
    /** How long one platter move drives the platter. */
    static constexpr double platterMoveHoldSeconds = 0.05;
    static constexpr double maxPlatterSpeed = 8.0;

    /** Over the engine's sources (EngineTurntable, EngineBacking) or a test's. */
    ScratchSessionController (SessionTurntable& scratchSource, SessionBacking& backingSource, const MonotonicClock& clock);
    ~ScratchSessionController() override;

    //==============================================================================
    // The session and its preparation.
    /** Closes an open session (ending its replay) and opens a new one. */
    juce::String openSession (const juce::String& clipId);
    bool closeSession (const juce::String& sessionId);
    bool hasSession() const;
    /** Whether the open session is this one (a job's cancel check). Thread: any. */
    bool isSessionOpen (const juce::String& sessionId) const;
    bool completePreparation (const juce::String& sessionId, SharedBuffer buffer, double sampleRateHz);
    bool failPreparation (const juce::String& sessionId, const juce::String& message);
    /** Touches only the session's record, so a preparation job reports from
        its own thread. Thread: any. */
    bool setPreparationProgress (const juce::String& sessionId, double progress);
    /** The installed prepared audio, read under the lock so a preparation
        completing meanwhile never hands a bake half of a swap. */
    SharedBuffer preparedBuffer() const;
    double preparedSampleRate() const;

    //==============================================================================
    // The backing. Each accepted prepare gets a generation of its own, and
    // only the latest one's render is taken: two renders of one session may
    // run side by side, and the older may finish first.
    using BackingGeneration = std::uint64_t;
    /** Stops the backing and marks it preparing; the generation its render
        must bring back, or nothing when refused (stale id, recording). */
    std::optional<BackingGeneration> beginBackingPreparation (const juce::String& sessionId);
    /** Whether a render of that generation may still be taken: the session
        is open and no later prepare began (a clear leaves it current; its
        result is then refused by the status). Any thread (a render polls it). */
    bool isBackingGenerationCurrent (const juce::String& sessionId, BackingGeneration generation) const;
    bool completeBackingPreparation (const juce::String& sessionId, BackingGeneration generation, SharedBuffer buffer,
                                     double sampleRateHz);
    bool failBackingPreparation (const juce::String& sessionId, BackingGeneration generation, const juce::String& message);
    bool clearBacking (const juce::String& sessionId);
    /** Rewinds and plays a ready backing. */
    bool startBacking();
    /** Stops and rewinds the backing (no session needed). */
    void stopBacking();

    //==============================================================================
    // Controls, state and recordings.
    /** False when refused; a refused control changes nothing. */
    bool applyControl (const ScratchControl& control);
    std::optional<ScratchSessionReport> report() const;
    /** The finished recording, handed out once (here or in a snapshot). */
    std::optional<ScratchPattern> takeRecordedPattern();

    //==============================================================================
    // Pattern replay on the session's source (log tag "scratch-replay").
    /** Refused (false, logged) without a session, before its preparation,
        during a recording, or for a crop window with nothing in it. */
    bool startPatternReplay (const ScratchPattern& pattern);
    /** Ends a replay; logs even when none ran. */
    void stopPatternReplay();
    bool isReplaying() const;

    //==============================================================================
    // MIDI controllers. True when the session changed.
    bool applyMidiJog (const juce::String& device, int deck, double deltaTurns, double clientTimeMs);
    bool applyMidiJogTouch (const juce::String& device, int deck, bool touched);
    bool releaseMidiDeck (const juce::String& device, std::optional<int> deck);
    /** value: direction applied; position: as the hardware reports it, negative when unknown. */
    bool applyMidiCrossfader (const juce::String& device, double value, double position, bool reversed);
    bool setMidiCrossfaderReversed (const juce::String& device, bool reversed);
    void selectMidiDeck (const juce::String& device, int deck, bool reversed);
    bool toggleFromMidiPlayPause();

    //==============================================================================
    // ScratchSessionLink: the engine's emitter and project lifecycle.
    /** Takes a finished recording along (see ScratchSessionSnapshot). */
    std::optional<ScratchSessionSnapshot> getSessionSnapshot() override;
    /** Ends playback at its end, keeps a recording's gesture ring drained, and
        reports a replay that ended; true when the session's state changed. */
    bool pollPlaybackEnd() override;
    /** Ends a replay, stops the backing and closes the session. */
    void reset() override;

private:
    struct Session;

    void closeSessionLocked();
    bool matches (const juce::String& sessionId) const;
    bool isBackingReady() const;
    bool handlePlaybackEnd();
    void resumeBacking();
    void pauseBacking();
    void applyPlatterDelta (double deltaTurns, double clientTimeMs);
    bool beginPlatterTouch (int deck);
    void claimDeckFor (int deck);
    void updateScratchGain();
    bool startPatternRecording();
    void finishPatternRecording();
    void stopPatternRecording();
    void setSourceTouched (bool touched);
    void drainGestureRing();
    void recordPlatterSample();
    bool claimMidiDeck (const juce::String& device, int deck, bool touch);
    void releaseHeldPlatter();
    void stopReplayLocked();
    bool replayHasEnded();
    ScratchSessionReport reportLocked() const;

    SessionTurntable& source;
    SessionBacking& backing;
    const MonotonicClock& clock;
    ScratchPatternRecorder recorder;
    mutable std::mutex lock;
    std::unique_ptr<Session> session;

    // The source plays only between an accepted preparation and the session's
    // end or failure; the controller is its only driver, so it keeps the flag.
    bool sourceLoaded = false;

    // Counts every accepted backing prepare of the controller's life, so a
    // generation never repeats, not even across sessions.
    BackingGeneration lastBackingGeneration = 0;

    // The pattern the source replays; kept alive here while it plays.
    std::shared_ptr<const PatternReplaySnapshot> replaySnapshot;
    bool replaying = false;

    // The gesture ring stamps entries on the audio clock, which runs up to a
    // block ahead of the recorder's. The hand flag last given to the source,
    // and when (recorder time), place ring entries rendered before that
    // command before it on the recorder's clock.
    bool commandedTouched = false;
    juce::int64 commandedTouchAtUs = 0;

    JUCE_DECLARE_NON_COPYABLE (ScratchSessionController)
};

} // namespace quorvalen
