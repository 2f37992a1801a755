#pragma once

#include "engine/ControlEvent.h"
#include "engine/ControlEventQueue.h"
#include "engine/LiveTrackSource.h"
#include "engine/Published.h"
#include "engine/scratch/PatternReplaySnapshot.h"
#include "engine/scratch/PlatterModel.h"
#include "engine/scratch/ScratchLanes.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <atomic>
#include <memory>
#include <optional>

namespace quorvalen
{

/** What the scratch source last played, for the session's state messages. */
struct ScratchSourceState
{
    juce::int64 positionUs = 0;
    juce::int64 durationUs = 0;
    double platterTurns = 0.0;
    double playbackRate = 0.0;  // multiples of normal speed
    double crossfader = 0.0;    // the replayed pattern's lane value
    double replayProgress = 0.0;  // 0..1 over the replayed pattern's cropped length; 0 without a replay
    bool playing = false;
    bool touched = false;
    bool replaying = false;
};

/** One prepared buffer played as a record on a turntable. A platter model
    (PlatterModel.h) moves it: the motor at normal speed, a hand that holds,
    pushes or pulls it, or a recorded pattern replayed. It joins a track as a
    live source (BusGraph::addLiveSource), so it runs through the track's
    effects and sends and renders the same on an offline arrangement; a
    record with no track plays on the output mixer instead (ScratchDeck).

    Crossings to the audio thread, none of which waits:
    - the buffer, seeks, motor, gain, realism, capture and the replayed
      pattern are one Published record of controls, rebuilt whole by each
      message-thread call; a replaced record (with the buffer or pattern it
      may hold the last reference to) is freed by collect() once no block can
      still reach it;
    - hand gestures (ControlEventKind::jogTouch, platterVelocity) go through a
      ControlEventQueue, from any thread, and are applied at the next block;
    - what was played comes back through atomics and through a gesture ring
      (one PlatterSample per block while capturing) that the message thread
      drains.

    Thread notes on each method. One thread at a time writes the controls
    (the message thread, or the thread that built an offline source). */
class ScratchAudioSource : public LiveTrackSource
{
public:
    static constexpr int gestureRingCapacity = 16384;  // holds at most 16383 unread entries
    static constexpr int gestureQueueCapacity = 1024;
    /** A replay reads its pattern once per this many output samples, on a
        grid from its start, whatever the device's block size. */
    static constexpr int replaySliceSamples = 64;

    /** Empty and silent until setBuffer. */
    ScratchAudioSource();
    /** An offline source that owns its buffer from the start (a pattern
        render pulls blocks from it directly). */
    ScratchAudioSource (std::shared_ptr<const juce::AudioBuffer<float>> buffer, double sourceRateHz);
    ~ScratchAudioSource() override;

    //==============================================================================
    // Thread: message (the controls' writer).

    /** Installs the buffer: platter at 0 and at rest, motor off, no hand,
        gain 1. Realism, capture and replay stay as they are. */
    void setBuffer (std::shared_ptr<const juce::AudioBuffer<float>> buffer, double sourceRateHz);
    /** The installed buffer (a shared owner), for a bake or save that must
        not race a new preparation. */
    std::shared_ptr<const juce::AudioBuffer<float>> getBuffer() const;
    double getSourceRateHz() const;

    /** Silent until the next setBuffer; the buffer stays installed. */
    void stop();
    /** The platter stops at the position (clamped into the buffer) at the next block. */
    void seekUs (juce::int64 timeUs);
    /** The motor. Switching it on also clears the ended flag. */
    void setPlaying (bool shouldPlay);
    /** Output gain 0..1 (crossfader law × scratch gain); the platter glides to it. */
    void setGain (float gain);
    void setRealism (VinylRealism level);

    /** The pattern's velocity and deck gain drive the platter from its first
        point until its end; then the motor is off and the ended flag rises.
        Null or a pattern with an empty lane only ends a running replay. */
    void startReplay (std::shared_ptr<const PatternReplaySnapshot> snapshot);
    void stopReplay();

    /** Starts a fresh capture: unread entries are dropped and times count
        from the first block after the call. */
    void beginGestureCapture();
    void endGestureCapture();
    /** The oldest captured entry of the current capture, if any. */
    std::optional<PlatterSample> popGestureSample();

    /** Whether the end was reached since the last call (motor at the last
        sample, or a replay over). */
    bool takeEndedFlag() noexcept;
    ScratchSourceState getState() const;

    /** Frees replaced controls no block can still reach. Call on a timer. */
    void collect();

    //==============================================================================
    // Thread: any.

    /** A hand gesture: jogTouch (value 1 touched, 0 released; a release ends
        a held velocity) or platterVelocity (value: multiples of normal speed,
        clamped to ±8; secondValue: seconds it holds). Other kinds are ignored. */
    void pushGesture (const ControlEvent& event) noexcept;
    void setTouched (bool touched) noexcept;
    void setPlatterVelocity (double speed, double holdSeconds) noexcept;
    std::uint64_t getNumDroppedGestures() const noexcept { return gestures.getNumDropped(); }

    //==============================================================================
    // LiveTrackSource.
    /** Thread: message, while no block renders it. A new device rate keeps the
        record where it is; only the coefficients follow the rate. */
    void prepareToPlay (int maximumBlockSamples, double sampleRateHz) override;
    void releaseResources() override {}
    /** Thread: audio. The scratch runs on its own clock, not the timeline's. */
    void renderBlock (float* const* channels, int numChannels, int numSamples,
                      std::int64_t timelinePositionSamples) noexcept override;

private:
    struct Controls;
    struct RingEntry
    {
        PlatterSample sample;
        std::uint32_t captureEpoch = 0;
    };

    void publishControls (std::unique_ptr<Controls> next);
    std::unique_ptr<Controls> copyControls() const;
    void applyControls (const Controls& controls) noexcept;
    void applyGestures() noexcept;
    bool renderReplay (const Controls& controls, const PlatterSource& source, const PlatterDestination& destination,
                       int numSamples) noexcept;
    void renderLive (const Controls& controls, const PlatterSource& source, const PlatterDestination& destination,
                     int numSamples) noexcept;
    void captureBlock (const Controls& controls, double position) noexcept;

    Published<Controls> controls;
    ControlEventQueue<ControlEvent> gestures { gestureQueueCapacity };

    // Audio thread (and prepareToPlay while no block renders).
    double outputRateHz = 44100.0;
    PlatterState platter;
    VinylRealismState realism;
    std::uint64_t seenBufferGeneration = 0, seenSeekGeneration = 0, seenReplayGeneration = 0;
    std::uint64_t seenPlayGeneration = 0, seenCaptureEpoch = 0;
    bool touched = false;
    bool motorStoppedByReplay = false;
    bool replayOver = false;
    double heldSpeed = 0.0;
    juce::int64 holdUntilSamples = 0;
    juce::int64 sampleCount = 0;
    juce::int64 replayElapsedSamples = 0;
    juce::int64 captureOriginSamples = 0;

    // Written by the audio thread, read by the message thread.
    std::atomic<bool> ended { false };
    std::atomic<double> reportedPosition { 0.0 };
    std::atomic<double> reportedSpeed { 0.0 };
    std::atomic<double> replayCrossfader { 0.0 };
    std::atomic<double> replayProgress { 0.0 };
    std::atomic<bool> replayTouched { false };  // the replayed pattern's hand
    // The hand as the last jogTouch gesture set it (any thread); the live
    // state reports it, so an answer to a touch already says touched.
    std::atomic<bool> handOn { false };
    std::atomic<bool> reportedReplaying { false };

    // The gesture ring: the audio thread writes entries and the write index,
    // the message thread reads entries and owns the read index.
    std::array<RingEntry, gestureRingCapacity> ring {};
    std::atomic<std::uint32_t> ringWrite { 0 }, ringRead { 0 };

    JUCE_DECLARE_NON_COPYABLE (ScratchAudioSource)
};

} // namespace quorvalen
