/*
 * Puts two abstract interfaces between the scratch session and the audio it steers, one for the
 * scratched sound and one for the backing. Commands go in as plain calls; results come back only
 * when asked for, through state getters, ended flags and a queue of gesture samples, so nothing
 * here calls back into the session. The two adapters at the end pass each call straight to an
 * engine source and add no lock, check or state of their own. Any order or range the engine's
 * sources require therefore binds callers of the interfaces too.
 */
#pragma once

#include "engine/scratch/BackingMonitorSource.h"
#include "engine/scratch/PatternReplaySnapshot.h"
#include "engine/scratch/ScratchAudioSource.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <memory>
#include <optional>

namespace quorvalen
{

/** What the session steers of the scratch source, on the message thread.
    EngineTurntable forwards to the engine's source; tests script their own. */
class SessionTurntable
{
public:
    using SharedBuffer = std::shared_ptr<const juce::AudioBuffer<float>>;
    virtual ~SessionTurntable() = default;

    // Passes a share of read-only audio, not a copy of the samples. The rate is the buffer's own,
    // which need not be the output device's.
    virtual void setBuffer (SharedBuffer buffer, double sourceRateHz) = 0;
    virtual SharedBuffer getBuffer() const = 0;
    virtual double getSourceRateHz() const = 0;
    virtual void stop() = 0;
    virtual void seekUs (juce::int64 timeUs) = 0;
    virtual void setPlaying (bool shouldPlay) = 0;
    virtual void setGain (float gain) = 0;
    virtual void setTouched (bool touched) = 0;
    // The speed lasts only for the hold time, so a hand that stops sending moves does not leave
    // the platter driven. With the session's 0.05 s hold, moves 80 ms apart leave 30 ms undriven
    // between them.
    virtual void setPlatterVelocity (double speed, double holdSeconds) = 0;
    virtual void startReplay (std::shared_ptr<const PatternReplaySnapshot> snapshot) = 0;
    virtual void stopReplay() = 0;
    virtual void beginGestureCapture() = 0;
    virtual void endGestureCapture() = 0;
    /** Entries stamped on the audio clock: output samples from the capture's
        start to the end of the block that wrote them. */
    virtual std::optional<PlatterSample> popGestureSample() = 0;
    // Not const, so asking may consume the flag: ask once per poll and keep the answer.
    virtual bool takeEndedFlag() = 0;
    virtual ScratchSourceState getState() const = 0;
};

/** What the session steers of the backing source, on the message thread. */
class SessionBacking
{
public:
    using SharedBuffer = std::shared_ptr<const juce::AudioBuffer<float>>;
    virtual ~SessionBacking() = default;

    virtual void setBuffer (SharedBuffer buffer, double sourceRateHz) = 0;
    virtual void clear() = 0;
    virtual void seekUs (juce::int64 timeUs) = 0;
    virtual void setPlaying (bool shouldPlay) = 0;
    virtual void setGain (float gain) = 0;
    virtual bool takeEndedFlag() = 0;
    // Const, unlike takeEndedFlag, so it can be asked repeatedly without using up an end that is
    // still to be handled.
    virtual bool isAtEnd() const = 0;
    // Microseconds, as seekUs takes them: 1.5 s is 1500000.
    virtual juce::int64 positionUs() const = 0;
    virtual juce::int64 durationUs() const = 0;
};

/** The engine's scratch source as the session's deck. */
class EngineTurntable final : public SessionTurntable
{
public:
    explicit EngineTurntable (ScratchAudioSource& sourceToUse) : source (sourceToUse) {}

    // The pointer arrives by value and is moved on, which hands over the caller's share without
    // another reference count change.
    void setBuffer (SharedBuffer buffer, double rateHz) override { source.setBuffer (std::move (buffer), rateHz); }
    SharedBuffer getBuffer() const override { return source.getBuffer(); }
    double getSourceRateHz() const override { return source.getSourceRateHz(); }
    void stop() override { source.stop(); }
    void seekUs (juce::int64 timeUs) override { source.seekUs (timeUs); }
    void setPlaying (bool shouldPlay) override { source.setPlaying (shouldPlay); }
    void setGain (float gain) override { source.setGain (gain); }
    void setTouched (bool touched) override { source.setTouched (touched); }
    void setPlatterVelocity (double speed, double holdSeconds) override { source.setPlatterVelocity (speed, holdSeconds); }
    void startReplay (std::shared_ptr<const PatternReplaySnapshot> snapshot) override { source.startReplay (std::move (snapshot)); }
    void stopReplay() override { source.stopReplay(); }
    void beginGestureCapture() override { source.beginGestureCapture(); }
    void endGestureCapture() override { source.endGestureCapture(); }
    std::optional<PlatterSample> popGestureSample() override { return source.popGestureSample(); }
    bool takeEndedFlag() override { return source.takeEndedFlag(); }
    ScratchSourceState getState() const override { return source.getState(); }

private:
    // Not owned: the engine's source must outlive this adapter.
    ScratchAudioSource& source;
};

/** The engine's backing source as the session's backing deck. */
class EngineBacking final : public SessionBacking
{
public:
    explicit EngineBacking (BackingMonitorSource& sourceToUse) : source (sourceToUse) {}

    void setBuffer (SharedBuffer buffer, double rateHz) override { source.setBuffer (std::move (buffer), rateHz); }
    void clear() override { source.clear(); }
    void seekUs (juce::int64 timeUs) override { source.seekUs (timeUs); }
    void setPlaying (bool shouldPlay) override { source.setPlaying (shouldPlay); }
    void setGain (float gain) override { source.setGain (gain); }
    bool takeEndedFlag() override { return source.takeEndedFlag(); }
    bool isAtEnd() const override { return source.isAtEnd(); }
    juce::int64 positionUs() const override { return source.positionUs(); }
    juce::int64 durationUs() const override { return source.durationUs(); }

private:
    // Borrowed in the same way, so destroying the adapter leaves the backing source as it is.
    BackingMonitorSource& source;
};

} // namespace quorvalen
