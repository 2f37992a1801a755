/*
 * Plays one prepared buffer as a record moved by a motor, by hand gestures or by a recorded
 * pattern. Each setter copies the current controls record, changes the copy and publishes it, so
 * setters must come from one writer at a time. A block pins the published record, compares its
 * generations with those last seen, drains the gesture queue, and then renders either the replay
 * or the live platter. Results return through atomics, which getState gathers, and through a ring
 * with one entry per live block while capturing.
 */
#include "engine/scratch/ScratchAudioSource.h"

#include "engine/scratch/PreparedBufferControls.h"

#include <algorithm>
#include <cmath>

namespace quorvalen
{

/** Everything the message thread sets: the prepared buffer's transport and
    the platter's own controls, rebuilt whole for every change and published;
    each generation tells the audio thread that a one-off action (install,
    seek, motor switch, replay start or stop, capture start) is new. */
struct ScratchAudioSource::Controls : PreparedBufferControls
{
    // Kept apart from the seek generation because an install also clears the hand, the sample
    // clock and the realism state, which a plain seek leaves alone.
    std::uint64_t bufferGeneration = 0;
    VinylRealism realism = VinylRealism::medium;
    // The record shares ownership, so the pattern lives at least as long as a published record
    // that a block may still be reading.
    std::shared_ptr<const PatternReplaySnapshot> replay;
    std::uint64_t replayGeneration = 0;
    bool capturing = false;
    // Copied into each ring entry, so that popGestureSample can tell the current capture from an
    // earlier one. Ending a capture leaves it unchanged, and entries not yet read can still be
    // popped afterwards.
    std::uint32_t captureEpoch = 0;

    // Both lanes must have points: startReplay and applyControls call front() on the platter lane
    // only after this check. A null or half-empty pattern therefore counts as no replay.
    bool isReplaying() const noexcept
    {
        return replay != nullptr && ! replay->platter.empty() && ! replay->crossfader.empty();
    }
};

namespace
{
constexpr double microsecondsPerSecond = PreparedBufferControls::microsecondsPerSecond;

PlatterDestination destinationOf (float* const* channels, int numChannels, int numSamples) noexcept
{
    return { channels, numChannels, numSamples };
}
} // namespace

ScratchAudioSource::ScratchAudioSource()
{
    // A record has to exist before any other call, because copyControls and the getters
    // dereference the current one without a null check.
    publishControls (std::make_unique<Controls>());
}

ScratchAudioSource::ScratchAudioSource (std::shared_ptr<const juce::AudioBuffer<float>> buffer, double sourceRateHz)
{
    publishControls (std::make_unique<Controls>());
    setBuffer (std::move (buffer), sourceRateHz);
}

ScratchAudioSource::~ScratchAudioSource() = default;

//==============================================================================
std::unique_ptr<ScratchAudioSource::Controls> ScratchAudioSource::copyControls() const
{
    return std::make_unique<Controls> (*controls.getCurrent());
}

// Takes ownership of the finished copy. The record must not be changed after this, since the audio
// thread may already be reading it.
void ScratchAudioSource::publishControls (std::unique_ptr<Controls> next)
{
    controls.publish (std::move (next));
    controls.collect();
}

void ScratchAudioSource::collect()
{
    controls.collect();
}

// The reported values are reset here as well as on the audio thread, so a state request need not
// wait for a block to show the new record at its start. The replay and capture fields come along
// unchanged with the copy.
void ScratchAudioSource::setBuffer (std::shared_ptr<const juce::AudioBuffer<float>> buffer, double sourceRateHz)
{
    auto next = copyControls();
    next->install (std::move (buffer), sourceRateHz);
    ++next->bufferGeneration;
    handOn.store (false);
    reportedPosition.store (0.0);
    reportedSpeed.store (0.0);
    ended.store (false);
    publishControls (std::move (next));
}

std::shared_ptr<const juce::AudioBuffer<float>> ScratchAudioSource::getBuffer() const
{
    return controls.getCurrent()->buffer;
}

double ScratchAudioSource::getSourceRateHz() const
{
    return controls.getCurrent()->sourceRateHz;
}

// With the record disabled, renderBlock writes silence and skips applyControls. Generations
// changed in the meantime stay pending until a later install makes the source audible again.
void ScratchAudioSource::stop()
{
    auto next = copyControls();
    next->disable();
    next->gain = 0.0f;
    handOn.store (false);
    reportedPosition.store (0.0);
    reportedSpeed.store (0.0);
    ended.store (false);
    publishControls (std::move (next));
}

void ScratchAudioSource::seekUs (juce::int64 timeUs)
{
    auto next = copyControls();
    // The last valid position is the length less one: in a buffer of 44100 samples at 44100 Hz, a
    // seek to 1.5 s asks for 66150 and lands on 44099. An empty buffer passes -1, which seekToUs
    // raises to 0.
    next->seekToUs (timeUs, (double) (next->lengthSamples() - 1));
    reportedPosition.store (next->seekPosition);
    ended.store (false);
    publishControls (std::move (next));
}

void ScratchAudioSource::setPlaying (bool shouldPlay)
{
    // Asking for the state already set still counts as a new switch. That is how the motor
    // restarts after a replay has ended while playing was still true.
    auto next = copyControls();
    next->switchMotor (shouldPlay);
    if (shouldPlay)
        ended.store (false);
    publishControls (std::move (next));
}

void ScratchAudioSource::setGain (float gain)
{
    auto next = copyControls();
    next->setGain (gain);
    publishControls (std::move (next));
}

void ScratchAudioSource::setRealism (VinylRealism level)
{
    auto next = copyControls();
    next->realism = level;
    publishControls (std::move (next));
}

void ScratchAudioSource::startReplay (std::shared_ptr<const PatternReplaySnapshot> snapshot)
{
    auto next = copyControls();
    next->replay = std::move (snapshot);
    ++next->replayGeneration;
    ended.store (false);
    replayCrossfader.store (0.0);
    replayProgress.store (0.0);
    // For a null or empty pattern the new generation is still published, which makes the audio
    // thread drop a running replay and return to live playing.
    if (next->isReplaying())
    {
        const auto& first = next->replay->platter.front();
        reportedPosition.store (turnsToSeconds (first.turns) * next->sourceRateHz);
        // Read at the same pattern time as the starting frame in applyControls, so the crossfader
        // reported before the first block agrees with the frame the platter starts from.
        replayCrossfader.store (samplePatternAt (*next->replay, std::min<juce::int64> (next->replay->lengthUs() - 1, 1)).crossfader);
    }
    reportedReplaying.store (next->isReplaying());
    publishControls (std::move (next));
}

// The platter is not moved: live playing goes on from wherever the replay left it. The new
// generation makes the audio thread let go of the hand, and clearing handOn keeps the reported
// state in step.
void ScratchAudioSource::stopReplay()
{
    auto next = copyControls();
    next->replay.reset();
    ++next->replayGeneration;
    replayCrossfader.store (0.0);
    replayProgress.store (0.0);
    reportedReplaying.store (false);
    replayTouched.store (false);
    handOn.store (false);
    publishControls (std::move (next));
}

void ScratchAudioSource::beginGestureCapture()
{
    auto next = copyControls();
    next->capturing = true;
    ++next->captureEpoch;
    // Unread entries of an earlier capture go; any the audio thread writes
    // under the old epoch before it sees this one are skipped when popped.
    ringRead.store (ringWrite.load (std::memory_order_acquire), std::memory_order_release);
    publishControls (std::move (next));
}

void ScratchAudioSource::endGestureCapture()
{
    auto next = copyControls();
    next->capturing = false;
    publishControls (std::move (next));
}

// Returns entries oldest first and discards those with another epoch on the way. Only one thread
// may call it, because the read index has a single owner.
std::optional<PlatterSample> ScratchAudioSource::popGestureSample()
{
    const auto epoch = controls.getCurrent()->captureEpoch;
    auto read = ringRead.load (std::memory_order_relaxed);
    const auto write = ringWrite.load (std::memory_order_acquire);
    while (read != write)
    {
        // Copied out before the read index moves on. Once the index is released, the audio thread
        // may reuse the slot.
        const auto entry = ring[read];
        read = (read + 1) % (std::uint32_t) gestureRingCapacity;
        ringRead.store (read, std::memory_order_release);
        if (entry.captureEpoch == epoch)
            return entry.sample;
    }
    return std::nullopt;
}

bool ScratchAudioSource::takeEndedFlag() noexcept
{
    // Reading and clearing are one atomic step, so an end reached between two separate operations
    // cannot be lost.
    return ended.exchange (false);
}

ScratchSourceState ScratchAudioSource::getState() const
{
    const auto& current = *controls.getCurrent();
    const auto position = reportedPosition.load();
    ScratchSourceState state;
    // The audio thread reports source samples; time and turns are derived here with the source's
    // own rate. At 44100 Hz, position 66150 becomes 1500000 microseconds.
    state.positionUs = current.positionToUs (position);
    state.durationUs = current.durationUs();
    state.platterTurns = secondsToTurns (position / current.sourceRateHz);
    state.playbackRate = reportedSpeed.load();
    state.crossfader = replayCrossfader.load();
    state.replayProgress = replayProgress.load();
    state.playing = current.enabled && current.playing;
    state.replaying = reportedReplaying.load();
    // A replay reports the pattern's hand; live, the hand as last set, which
    // the audio thread takes up only at its next block.
    state.touched = state.replaying ? replayTouched.load() : handOn.load();
    return state;
}

//==============================================================================
void ScratchAudioSource::pushGesture (const ControlEvent& event) noexcept
{
    // Set at once, ahead of the queue, so getState can answer with the new touch before a block
    // has applied it. The audio thread works from its own touched flag instead.
    if (event.kind == ControlEventKind::jogTouch)
        handOn.store (event.value >= 0.5);
    gestures.push (event);
}

void ScratchAudioSource::setTouched (bool isTouched) noexcept
{
    ControlEvent event;
    event.kind = ControlEventKind::jogTouch;
    event.value = isTouched ? 1.0 : 0.0;
    pushGesture (event);
}

void ScratchAudioSource::setPlatterVelocity (double speed, double holdSeconds) noexcept
{
    ControlEvent event;
    event.kind = ControlEventKind::platterVelocity;
    event.value = speed;
    event.secondValue = holdSeconds;
    pushGesture (event);
}

//==============================================================================
void ScratchAudioSource::prepareToPlay (int, double sampleRateHz)
{
    // At least 1, because the rate is a divisor in the speed ratio and in the replay's clock.
    outputRateHz = std::max (sampleRateHz, 1.0);
    const auto ratio = controls.getCurrent()->sourceRateHz / outputRateHz;
    // A device restart keeps the record where it is: only the coefficients
    // follow the new rate, and the motor glides back up from rest.
    configurePlatter (platter, outputRateHz, defaultPlatterConfig (ratio));
    resetPlatter (platter, platter.position, 0.0, platter.currentGain);
    resetVinylRealism (realism, outputRateHz);
}

// Compares each generation with the one last seen and acts once on a difference. Two seeks between
// blocks therefore cause one reset, at the later position. The order matters: install first, then
// seek, then replay, so that the more specific starting point wins when several arrive together.
void ScratchAudioSource::applyControls (const Controls& c) noexcept
{
    const auto ratio = c.sourceRateHz / outputRateHz;
    if (c.bufferGeneration != seenBufferGeneration)
    {
        seenBufferGeneration = c.bufferGeneration;
        configurePlatter (platter, outputRateHz, defaultPlatterConfig (ratio));
        resetPlatter (platter, 0.0, 0.0, 1.0f);
        resetVinylRealism (realism, outputRateHz);
        touched = false;
        heldSpeed = 0.0;
        holdUntilSamples = 0;
        sampleCount = 0;
    }
    // An install raises this generation too, so both resets run. With setBuffer followed by seekUs
    // before the next block, the platter ends at the sought position, not at 0.
    if (c.seekGeneration != seenSeekGeneration)
    {
        seenSeekGeneration = c.seekGeneration;
        resetPlatter (platter, c.seekPosition, 0.0, c.gain);  // a seek stops the platter
    }
    if (c.playGeneration != seenPlayGeneration)
    {
        seenPlayGeneration = c.playGeneration;
        // Any new motor switch lifts the stop that a finished replay left behind; until then
        // renderLive treats the motor as off even if playing is true.
        motorStoppedByReplay = false;
    }
    if (c.replayGeneration != seenReplayGeneration)
    {
        seenReplayGeneration = c.replayGeneration;
        replayElapsedSamples = 0;
        sampleCount = 0;
        replayOver = false;
        if (c.isReplaying())
        {
            const auto& snapshot = *c.replay;
            const auto frame = samplePatternAt (snapshot, std::min<juce::int64> (snapshot.lengthUs() - 1, 1));
            // The platter starts at the pattern's first point already moving at the pattern's
            // speed. Turns become seconds and then source samples; velocity times ratio gives
            // source samples per output sample.
            resetPlatter (platter, turnsToSeconds (snapshot.platter.front().turns) * c.sourceRateHz,
                          frame.velocity * ratio, (float) frame.deckGain);
        }
        else
        {
            touched = false;
            heldSpeed = 0.0;
            holdUntilSamples = 0;
        }
    }
    if (c.captureEpoch != seenCaptureEpoch)
    {
        seenCaptureEpoch = c.captureEpoch;
        // Capture times count from here. The clock still stands at the start of the coming block,
        // so the first entry is stamped with that block's length.
        captureOriginSamples = sampleCount;
    }
}

// Drains the queue in order, so the last gesture of each kind wins: a touch and a release that
// arrive together leave the hand off for the whole block.
void ScratchAudioSource::applyGestures() noexcept
{
    ControlEvent event;
    while (gestures.pop (event))
    {
        if (event.kind == ControlEventKind::jogTouch)
        {
            touched = event.value >= 0.5;
            if (! touched)
                holdUntilSamples = 0;
        }
        else if (event.kind == ControlEventKind::platterVelocity && std::isfinite (event.value))
        {
            heldSpeed = std::clamp (event.value, -maxPlatterSpeed, maxPlatterSpeed);
            const auto holdSeconds = std::isfinite (event.secondValue) ? std::max (event.secondValue, 0.0) : 0.0;
            // Hold time becomes an end point on the sample clock: 0.5 s at 48000 Hz ends 24000
            // samples from now. A hold of zero ends at the current count, which renderLive's
            // strict comparison already treats as over.
            holdUntilSamples = sampleCount + (juce::int64) (holdSeconds * outputRateHz);
        }
    }
}

void ScratchAudioSource::renderBlock (float* const* channels, int numChannels, int numSamples, std::int64_t) noexcept
{
    if (numSamples <= 0)
        return;
    // Pins the record for the whole block, so the buffer and the pattern that the code below
    // points into cannot be freed while it renders.
    Published<Controls>::ScopedRead read (controls);
    const auto* c = read.get();
    const auto destination = destinationOf (channels, numChannels, numSamples);
    if (c == nullptr || ! c->isAudible())
    {
        applyGestures();  // a queue nobody drains would only drop
        for (int ch = 0; ch < numChannels; ++ch)
            std::fill_n (channels[ch], numSamples, 0.0f);
        return;
    }
    // Must run before the gestures: an install or replay change clears the hand and restarts the
    // sample clock, and gestures drained afterwards then stay in force with hold times on the new
    // clock.
    applyControls (*c);
    applyGestures();
    const PlatterSource source { c->buffer->getArrayOfReadPointers(), c->buffer->getNumChannels(), c->buffer->getNumSamples() };
    // The published record keeps its pattern after the end is reached. replayOver is what sends
    // later blocks to live playing until the next replay generation.
    if (c->isReplaying() && ! replayOver)
        renderReplay (*c, source, destination, numSamples);
    else
        renderLive (*c, source, destination, numSamples);
}

bool ScratchAudioSource::renderReplay (const Controls& c, const PlatterSource& source,
                                       const PlatterDestination& destination, int numSamples) noexcept
{
    const auto& snapshot = *c.replay;
    const auto ratio = c.sourceRateHz / outputRateHz;
    const auto durationUs = snapshot.lengthUs();
    const auto microsecondsAt = [this] (juce::int64 samples)
    { return (juce::int64) ((double) samples * microsecondsPerSecond / outputRateHz); };

    // The pattern is read once per slice of a fixed grid of output samples,
    // at the slice's middle: a gesture is neither early nor late by half a
    // slice, and the replay sounds the same whatever blocks the device asks
    // for (the platter itself glides one sample at a time).
    for (int done = 0; done < numSamples;)
    {
        const auto elapsedUs = microsecondsAt (replayElapsedSamples);
        replayProgress.store (durationUs > 0 ? std::clamp ((double) elapsedUs / (double) durationUs, 0.0, 1.0) : 0.0);
        if (samplePatternAt (snapshot, elapsedUs).finished)
        {
            replayOver = true;
            motorStoppedByReplay = true;
            // The end can fall inside a block: samples before done are already rendered, and only
            // the rest is silenced.
            for (int ch = 0; ch < destination.numChannels; ++ch)
                std::fill_n (destination.channels[ch] + done, numSamples - done, 0.0f);
            reportedSpeed.store (0.0);
            reportedReplaying.store (false);
            ended.store (true);
            return done > 0;
        }
        const auto intoSlice = (int) (replayElapsedSamples % replaySliceSamples);
        const auto count = std::min (numSamples - done, replaySliceSamples - intoSlice);
        // With 64-sample slices and blocks of 100, the first block renders 64 and then 36 samples,
        // and the next begins 36 into the second slice with 28 left. Both parts of that slice
        // compute the middle as 96, so they read the same pattern frame.
        const auto middle = replayElapsedSamples - intoSlice + replaySliceSamples / 2;
        // Near the end a slice's middle can lie past the pattern even though its start does not,
        // so the time is held to the last microsecond.
        const auto frame = samplePatternAt (snapshot, std::min (microsecondsAt (middle), durationUs - 1));
        selectPlatterSmoothing (platter, false);
        setPlatterTargetRate (platter, frame.velocity * ratio);
        setPlatterGain (platter, (float) frame.deckGain);
        renderPlatter (platter, source, destination, done, count);
        replayElapsedSamples += count;
        sampleCount += count;
        done += count;
        replayCrossfader.store (frame.crossfader);
        replayTouched.store (frame.touched);
        reportedSpeed.store (std::clamp (frame.velocity, -maxPlatterSpeed, maxPlatterSpeed));
    }
    reportedReplaying.store (true);
    reportedPosition.store (platter.position);
    return true;
}

void ScratchAudioSource::renderLive (const Controls& c, const PlatterSource& source,
                                     const PlatterDestination& destination, int numSamples) noexcept
{
    const auto ratio = c.sourceRateHz / outputRateHz;
    const auto firstSample = sampleCount;
    const auto motorOn = c.playing && ! motorStoppedByReplay;
    // The hand overrides the motor: a touched platter follows the held speed until the hold runs
    // out and then stands still. The test is made once per block, so with 512-sample blocks a hold
    // ending at 700 also covers the block starting at 512 to its end.
    const auto speed = touched && firstSample < holdUntilSamples ? heldSpeed
                     : motorOn && ! touched                      ? 1.0
                                                                 : 0.0;
    selectPlatterSmoothing (platter, touched);
    // The platter works in source samples per output sample. Normal speed for a 44100 Hz record on
    // a 48000 Hz device is a rate of 0.91875.
    setPlatterTargetRate (platter, speed * ratio);
    setPlatterGain (platter, c.gain);
    renderPlatter (platter, source, destination, 0, numSamples);
    // Dividing by the ratio turns the platter's actual rate back into multiples of normal speed,
    // which can differ from the target while it glides.
    const auto playedSpeed = ratio > 0.0 ? platter.currentRate / ratio : 0.0;
    applyVinylRealism (realism, destination, 0, numSamples, playedSpeed, platter.currentGain, touched, c.realism);

    const auto last = (double) std::max (source.numSamples - 1, 0);
    const auto position = std::clamp (platter.position, 0.0, last);
    // Only a motor running without a hand can reach the end; a record held or pushed to its last
    // sample does not raise the ended flag.
    const auto atEnd = motorOn && ! touched && position >= last;
    // Advanced before the capture, which stamps its entry with the clock at the end of the block.
    sampleCount = firstSample + numSamples;
    reportedPosition.store (position);
    if (c.capturing)
        captureBlock (c, position);
    reportedSpeed.store (atEnd || ratio <= 0.0 ? 0.0 : std::clamp (playedSpeed, -maxPlatterSpeed, maxPlatterSpeed));
    if (atEnd)
        ended.store (true);
}

void ScratchAudioSource::captureBlock (const Controls& c, double position) noexcept
{
    const auto write = ringWrite.load (std::memory_order_relaxed);
    const auto next = (write + 1) % (std::uint32_t) gestureRingCapacity;
    // One slot stays empty so that equal indices can only mean an empty ring.
    if (next == ringRead.load (std::memory_order_acquire))
        return;  // full: the entry is dropped, never an unread one overwritten
    auto& entry = ring[write];
    // Multiplied before dividing to keep whole microseconds: 512 samples at 48000 Hz give 10666.
    entry.sample.timeUs = (sampleCount - captureOriginSamples) * 1000000 / std::max<juce::int64> ((juce::int64) outputRateHz, 1);
    entry.sample.turns = secondsToTurns (position / c.sourceRateHz);
    entry.sample.touched = touched;
    entry.captureEpoch = c.captureEpoch;
    // Released only after the entry is complete; the reader's acquire load of this index then
    // guarantees that it sees the finished fields.
    ringWrite.store (next, std::memory_order_release);
}

} // namespace quorvalen
