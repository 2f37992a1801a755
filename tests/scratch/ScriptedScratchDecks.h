/*
 * Fake decks and a small harness that drive a scratch session without an audio device. The setters
 * only store what the session asked for; renderBlock is what turns that state into motion, so
 * nothing moves until a test renders. ScriptedSessionWorld joins both decks, a manual clock and
 * the controller, and its renderForMs repeats one cycle: decks, then clock, then the
 * end-of-playback poll. Nothing here locks, so rendering and session calls belong on one thread.
 */
#pragma once

// Scratch and backing decks whose audio side the test runs by hand: each
// renderBlock moves the platter and the backing one block, stamps a ring
// entry at the block's end as the real source does, and records what the
// session asked of them.

#include "scratch/ScratchSessionController.h"
#include "scratch/ScratchSessionSources.h"
#include "support/ManualClock.h"

#include <deque>

namespace quorvalen::test
{

class ScriptedTurntable final : public SessionTurntable
{
public:
    // One entry fewer than the real source's constant. Once the ring holds this many, renderBlock
    // drops the newer samples and keeps the older ones.
    static constexpr size_t ringCapacity = ScratchAudioSource::gestureRingCapacity - 1;

    // Rewinds, lifts the hand and restores full gain. A running replay, a capture and the played
    // log carry over.
    void setBuffer (SharedBuffer newBuffer, double rateHz) override
    {
        buffer = std::move (newBuffer);
        sourceRateHz = rateHz;
        enabled = true;
        positionTurns = 0.0;
        playing = touched = false;
        gain = 1.0f;
    }
    SharedBuffer getBuffer() const override { return buffer; }
    double getSourceRateHz() const override { return sourceRateHz; }
    // Buffer and position stay as they were. Only setBuffer enables the deck again, so setPlaying
    // after a stop moves nothing.
    void stop() override
    {
        enabled = false;
        playing = touched = false;
    }
    // Keeps the raw request beside the converted position, so a test can tell a seek to zero from
    // no seek at all.
    void seekUs (juce::int64 timeUs) override
    {
        lastSeekUs = timeUs;
        positionTurns = secondsToTurns (static_cast<double> (timeUs) / 1000000.0);
    }
    void setPlaying (bool shouldPlay) override { playing = shouldPlay; }
    void setGain (float newGain) override { gain = newGain; }
    void setTouched (bool isTouched) override { touched = isTouched; }
    // The hold is a budget of audio time that renderBlock spends: 0.05 s becomes 50000 us, which
    // lasts five blocks of 10000 us. The speed counts only while the platter is touched.
    void setPlatterVelocity (double newSpeed, double holdSeconds) override
    {
        speed = newSpeed;
        holdLeftUs = static_cast<juce::int64> (holdSeconds * 1000000.0);
    }
    // From here until the replay ends, renderBlock ignores touch, velocity and the playing flag.
    void startReplay (std::shared_ptr<const PatternReplaySnapshot> snapshot) override
    {
        replay = std::move (snapshot);
        replayElapsedUs = 0;
        replayProgress = 0.0;
    }
    // Leaves the ended flag alone: only a replay that runs its full length reports an end.
    void stopReplay() override
    {
        replay.reset();
        replayProgress = 0.0;
        touched = false;
    }
    // Stamps count from this moment of the audio clock, so the first block of 10000 us is stamped
    // 10000 however long the deck has run.
    void beginGestureCapture() override
    {
        ring.clear();
        capturing = true;
        captureOriginUs = audioClockUs;
    }
    // The ring is kept, so samples already captured can still be popped.
    void endGestureCapture() override { capturing = false; }
    std::optional<PlatterSample> popGestureSample() override
    {
        if (ring.empty())
            return std::nullopt;
        const auto sample = ring.front();
        ring.pop_front();
        return sample;
    }
    // Reading clears the flag, so one end is reported once.
    bool takeEndedFlag() override { return std::exchange (ended, false); }
    ScratchSourceState getState() const override
    {
        ScratchSourceState state;
        state.platterTurns = positionTurns;
        state.positionUs = static_cast<juce::int64> (turnsToSeconds (positionTurns) * 1000000.0);
        state.playing = playing;
        state.touched = touched;
        state.replaying = replay != nullptr;
        state.replayProgress = replayProgress;
        return state;
    }

    /** One block of the audio thread. */
    void renderBlock (juce::int64 blockUs)
    {
        const auto blockSeconds = static_cast<double> (blockUs) / 1000000.0;
        // Time passes even on a disabled deck, so later stamps include the gap.
        audioClockUs += blockUs;
        if (! enabled)
            return;
        // A replay leaves the platter where it was and writes to neither the ring nor the played
        // log; only its progress advances, 30000 us of a 40000 us pattern giving 0.75.
        if (replay != nullptr)
        {
            replayElapsedUs += blockUs;
            replayProgress = std::min (1.0, static_cast<double> (replayElapsedUs) / static_cast<double> (replay->lengthUs()));
            if (replayElapsedUs >= replay->lengthUs())
            {
                // Progress stays at 1.0 after the snapshot is dropped, while getState already
                // reports that nothing is replaying.
                replay.reset();
                playing = false;
                ended = true;
            }
            return;
        }

        // A touched platter whose hold has run out stands still, even if playing is set. The hold
        // is tested at the block's start, so 5000 us left still moves a whole 10000 us block.
        const auto blockSpeed = touched ? (holdLeftUs > 0 ? speed : 0.0) : (playing ? 1.0 : 0.0);
        holdLeftUs -= blockUs;
        // The platter cannot turn back past the start; there is no matching limit at the buffer's
        // end.
        positionTurns = std::max (0.0, positionTurns + secondsToTurns (blockSpeed * blockSeconds));
        played.push_back ({ audioClockUs, positionTurns, touched });
        if (capturing && ring.size() < ringCapacity)
            ring.push_back ({ audioClockUs - captureOriginUs, positionTurns, touched });
    }

    SharedBuffer buffer;
    double sourceRateHz = 44100.0;
    bool enabled = false, playing = false, touched = false, capturing = false, ended = false;
    float gain = 1.0f;
    double speed = 0.0, positionTurns = 0.0, replayProgress = 0.0;
    juce::int64 holdLeftUs = 0, audioClockUs = 0, captureOriginUs = 0, replayElapsedUs = 0;
    std::optional<juce::int64> lastSeekUs;
    std::shared_ptr<const PatternReplaySnapshot> replay;
    std::deque<PlatterSample> ring;
    std::vector<PlatterSample> played;  // where each block left the platter, at the audio clock
};

class ScriptedBacking final : public SessionBacking
{
public:
    // Only the length is kept: 96000 samples at 48000 Hz give 2000000 us. The buffer is
    // dereferenced, so it must not be null.
    void setBuffer (SharedBuffer buffer, double rateHz) override
    {
        durationOfBufferUs = static_cast<juce::int64> (buffer->getNumSamples() * 1000000.0 / rateHz);
        loaded = true;
        position = 0;
        playing = false;
    }
    void clear() override
    {
        loaded = playing = false;
        position = 0;
    }
    void seekUs (juce::int64 timeUs) override { position = std::clamp<juce::int64> (timeUs, 0, durationOfBufferUs); }
    void setPlaying (bool shouldPlay) override { playing = shouldPlay; }
    void setGain (float) override {}
    bool takeEndedFlag() override { return std::exchange (ended, false); }
    // Depends on position alone, so a seek to the end makes it true without raising the ended
    // flag.
    bool isAtEnd() const override { return loaded && position >= durationOfBufferUs; }
    juce::int64 positionUs() const override { return position; }
    juce::int64 durationUs() const override { return loaded ? durationOfBufferUs : 0; }

    void renderBlock (juce::int64 blockUs)
    {
        if (! loaded || ! playing)
            return;
        position += blockUs;
        // With 25000 us loaded and blocks of 10000 us, the third block reaches 30000 and is cut
        // back to 25000. Dropping playing keeps later blocks from raising the flag again.
        if (position >= durationOfBufferUs)
        {
            position = durationOfBufferUs;
            playing = false;
            ended = true;
        }
    }

    bool loaded = false, playing = false, ended = false;
    juce::int64 position = 0, durationOfBufferUs = 0;
};

/** A session over scripted decks. The clock moves one block per block
    rendered, after the block: between renders the audio clock's stamps lie
    up to a block ahead of the session's clock, as on a device. */
struct ScriptedSessionWorld
{
    explicit ScriptedSessionWorld (juce::int64 blockUsToUse = 10000) : blockUs (blockUsToUse) {}

    static SessionTurntable::SharedBuffer buffer (double seconds, double rateHz = 48000.0)
    {
        auto audio = std::make_shared<juce::AudioBuffer<float>> (1, static_cast<int> (seconds * rateHz));
        // A new juce::AudioBuffer holds undefined samples until it is cleared.
        audio->clear();
        return audio;
    }

    juce::String openPreparedSession (const char* clipId = "c1")
    {
        const auto sessionId = controller.openSession (clipId);
        controller.completePreparation (sessionId, buffer (60.0), 48000.0);
        return sessionId;
    }

    void installBacking (const juce::String& sessionId, double seconds)
    {
        controller.beginBackingPreparation (sessionId);
        controller.completeBackingPreparation (sessionId, buffer (seconds), 48000.0);
    }

    /** Renders one block as a device does at the block's start; the clock stays there. */
    void renderBlockAheadOfTheClock()
    {
        deck.renderBlock (blockUs);
        backing.renderBlock (blockUs);
    }

    /** Renders blocks covering `ms`, polling the session every block as the
        60 Hz emitter would. */
    void renderForMs (double ms)
    {
        // Rounds up to whole blocks: 25 ms at 10000 us a block renders three, so the clock may
        // pass the time asked for.
        const auto blocks = static_cast<int> (std::ceil (ms * 1000.0 / static_cast<double> (blockUs)));
        for (int i = 0; i < blocks; ++i)
        {
            renderBlockAheadOfTheClock();
            clock.advanceUs (blockUs);
            controller.pollPlaybackEnd();
        }
    }

    static ScratchControl control (const juce::String& sessionId, ScratchAction action)
    {
        ScratchControl c;
        c.sessionId = sessionId;
        c.action = static_cast<int> (action);
        return c;
    }

    bool act (const juce::String& sessionId, ScratchAction action)
    {
        return controller.applyControl (control (sessionId, action));
    }

    bool touch (const juce::String& sessionId, int deck, bool touched)
    {
        auto c = control (sessionId, ScratchAction::platterTouch);
        c.deck = deck;
        c.touched = touched;
        return controller.applyControl (c);
    }

    bool move (const juce::String& sessionId, int deck, double deltaTurns, double clientTimeMs)
    {
        auto c = control (sessionId, ScratchAction::platterMove);
        c.deck = deck;
        c.deltaTurns = deltaTurns;
        c.clientTimeMs = clientTimeMs;
        return controller.applyControl (c);
    }

    juce::int64 blockUs;
    ManualClock clock;
    ScriptedTurntable deck;
    ScriptedBacking backing;
    // Declared last so that the decks and the clock it is built from exist before it and are
    // destroyed after it.
    ScratchSessionController controller { deck, backing, clock };
};

/** How often the hand flag changes along a platter lane. */
inline int handChanges (const std::vector<PlatterSample>& lane)
{
    // Flags off, on, on, off count as two changes; an empty lane or a single sample counts as
    // none.
    int changes = 0;
    for (size_t i = 1; i < lane.size(); ++i)
        changes += lane[i].touched != lane[i - 1].touched ? 1 : 0;
    return changes;
}

} // namespace quorvalen::test
