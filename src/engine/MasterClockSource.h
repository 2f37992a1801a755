#pragma once

#include "engine/BusCompressor.h"
#include "engine/LoopWindow.h"
#include "engine/SampleClockHistory.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace quorvalen
{
struct PlaybackActivity;

/** The transport clock: the mixer input that counts device blocks, pulls the
    track mix (the engine's bus graph) while playing, runs it through the mix
    glue, the backing gain and the transport gate, and moves the transport
    position. While the transport is stopped it plays only scrub bursts and
    the tracks' live sources (setStoppedLiveMix).

    Thread notes per member: the message thread writes requests and targets,
    the audio thread owns the render state and publishes counters atomically. */
class BusGraph;

class MasterClockSource : public juce::AudioSource
{
public:
    static constexpr double wakePreRollSeconds = 0.25;
    static constexpr double busGainRampSeconds = 0.01;
    /** A full gate fade (open to closed or back) takes this many samples. */
    static constexpr int gateFadeSamples = 240;
    /** Every scrub burst starts and ends with a fade this long. */
    static constexpr int scrubFadeSamples = 32;

    /** trackMix is prepared, released and pulled with the clock; not owned.
        Null renders silence where the mix would play. */
    explicit MasterClockSource (PlaybackActivity& activity, juce::AudioSource* trackMix = nullptr);

    /** The track graph whose live sources (a scratch platter) sound while the
        transport is stopped, through their tracks' chains, the glue and the
        bus gain, with the clock held where it is. Not owned; null: silence
        while stopped. Thread: message, before the clock first renders. */
    void setStoppedLiveMix (BusGraph* graph) noexcept { stoppedLiveMix = graph; }

    // Thread: message.
    /** Amount clamped to 0..1 (not finite: 0). */
    void setMixGlueAmount (float amount, ParameterChange change) noexcept { glue.setAmount (amount, change); }
    float getMixGlueTarget() const noexcept { return glue.getTargetAmount(); }
    /** While the transport is stopped, plays lengthSamples of the mix at the
        held position, reversed when direction is negative, with fades at both
        ends; a length of 0 cancels. A request during a running burst continues
        it without a new fade-in. */
    void requestScrubBurst (int lengthSamples, int direction) noexcept;
    /** Plugin latency pre-roll for the next start of the transport: before
        its first audible block the render pulls the mix for this many
        samples (the plugins fill their delay lines), discards it and moves
        the position on by as much, spread over as many blocks as it takes.
        Written before the play gate opens; taken with the start request. */
    void requestLatencyPreRoll (int lengthSamples) noexcept
    {
        latencyPreRollRequestSamples.store (juce::jmax (lengthSamples, 0), std::memory_order_relaxed);
    }

    /** The project tempo hosted plugins read beside the position; one not
        above 0 (or not finite) keeps the previous tempo, so a plugin never
        sees a tempo it cannot divide by. Thread: message. */
    void setTempoBpm (double bpm) noexcept
    {
        if (std::isfinite (bpm) && bpm > 0.0)
            tempoBpm.store (bpm, std::memory_order_relaxed);
    }
    /** Thread: any. 120 until a tempo is set. */
    const std::atomic<double>& getTempoSource() const noexcept { return tempoBpm; }

    // Thread: device start and stop (no callback runs).
    /** Keeps the transport's time position across a rate change. */
    void prepareToPlay (int samplesPerBlockExpected, double sampleRateHz) override;
    void releaseResources() override;

    // Thread: audio.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    // Thread: any (atomic reads).
    double getSampleRateHz() const noexcept { return sampleRateHz.load (std::memory_order_relaxed); }
    /** For readers on the audio thread that hold on to it (the plugin play head). */
    const std::atomic<double>& getSampleRateSource() const noexcept { return sampleRateHz; }
    int64_t getCallbackCount() const noexcept { return callbackCount.load (std::memory_order_relaxed); }
    /** Counted at the start of every block, before the mix renders: for
        sources that tell a block's first call from its later pieces. */
    const std::atomic<int64_t>& getCallbackCountSource() const noexcept { return callbackCount; }
    /** (samples rendered since prepare, block start ticks) pairs, from which
        the recorder measures the output's real sample clock. */
    const SampleClockHistory& getClockHistory() const noexcept { return clockHistory; }
    /** The longest block since the last call, in ms; resets it. */
    double takeMaxCallbackMs() noexcept { return maxCallbackMs.exchange (0.0, std::memory_order_relaxed); }
    /** Blocks in which some clip's read-ahead had not buffered what the
        block played, and blocks that took longer than they last. Counted by
        the audio thread, reported by a message-thread timer. */
    uint64_t getStarvedBlockCount() const noexcept { return starvedBlocks.load (std::memory_order_relaxed); }
    uint64_t getLateBlockCount() const noexcept { return lateBlocks.load (std::memory_order_relaxed); }
    /** Every clip's read-ahead bumps it with its own count at a starved call
        (ReadAheadSource::PlayClock::sharedStarvations). */
    std::atomic<uint64_t>& getClipStarvationCounter() noexcept { return clipStarvations; }
    uint64_t getClipStarvationCount() const noexcept { return clipStarvations.load (std::memory_order_relaxed); }

    /** Transport position in device-rate samples: the render adds each played
        block (wrapping at the timeline loop); the transport writes it on
        seek, stop and scrub. */
    std::atomic<int64_t> samplePosition { 0 };
    /** The timeline loop, written by the transport: a block that crosses its
        end leaves the position as far past the loop start. A position that
        is already past the end (a loop set behind the playhead) stays for
        the transport to move. */
    LoopWindow timelineLoop;
    /** Set by the play gate; the render takes it and decides the wake pre-roll. */
    std::atomic<bool> startPending { false };
    /** Ticks of the first block rendered after the latest play; the play
        gate writes 0. The recorder lines a take up with it. */
    std::atomic<int64_t> playStartTicks { 0 };
    /** That block's start in the samples the clock history counts. */
    std::atomic<int64_t> playStartSamples { 0 };
    /** Incremented by the play gate each time playback starts anew. */
    std::atomic<int> playGeneration { 0 };
    /** Level of the whole arrangement, 0..1 (the recorder's backing level). */
    std::atomic<float> backingGain { 1.0f };
    std::atomic<int> lastBlockSizeSamples { 0 };
    /** The transport gate: 1 open, 0 closed. The transport writes 0 to fade
        the mix out over gateFadeSamples and 1 to open it again. */
    std::atomic<float> gateTarget { 1.0f };
    /** Set by the render once a fade to 0 reached silence (the clock then
        holds); the transport's fade timer acts on it and clears it. */
    std::atomic<bool> gateFadeComplete { false };

private:
    void recordBlockTiming (int64_t startTicks, int numSamples) noexcept;
    void recordCallbackTime (int64_t startTicks, int numSamples) noexcept;
    void takeScrubBurstRequest() noexcept;
    void renderScrubBurst (const juce::AudioSourceChannelInfo& info) noexcept;
    /** Stopped: the live sources' tracks, then the glue and the bus gain,
        when some track holds a live source. */
    void renderStoppedLiveMix (const juce::AudioSourceChannelInfo& info) noexcept;
    /** Pulls the mix into the region, then the glue and the backing gain. */
    void renderMix (const juce::AudioSourceChannelInfo& info) noexcept;
    /** Renders the mix into the block's first samples and discards them. */
    void renderLatencyPreRoll (const juce::AudioSourceChannelInfo& info) noexcept;
    void applyBusGain (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;
    void applyGateFade (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, float target) noexcept;
    /** Moves the position on by a played block, wrapping at the loop; a seek
        stored meanwhile is moved on, as the block belongs to it. */
    void advancePosition (int numSamples) noexcept;

    PlaybackActivity& activity;
    juce::AudioSource* const trackMix;
    BusGraph* stoppedLiveMix = nullptr;
    BusCompressor glue { BusCompressor::glueMaxMakeupDb };

    std::atomic<double> sampleRateHz { 0.0 };  // 0 until the first prepare
    std::atomic<double> tempoBpm { 120.0 };
    std::atomic<int64_t> callbackCount { 0 };
    std::atomic<double> maxCallbackMs { 0.0 };
    std::atomic<uint64_t> clipStarvations { 0 }, starvedBlocks { 0 }, lateBlocks { 0 };

    SampleClockHistory clockHistory;  // added to by the audio thread, reset in prepare
    int64_t totalSamples = 0;         // audio thread (and prepare)

    // Scrub burst request: the message thread writes length and direction,
    // then bumps the serial; the audio thread takes it at its next block.
    std::atomic<int> scrubBurstLengthSamples { 0 };
    std::atomic<int> scrubBurstDirection { 1 };
    std::atomic<uint32_t> scrubBurstSerial { 0 };
    std::atomic<int> latencyPreRollRequestSamples { 0 };

    // Audio thread only (prepare resets some while no callback runs).
    int wakePreRollSamples = 0;
    int preRollRemainingSamples = 0;
    int latencyPreRollRemainingSamples = 0;
    juce::SmoothedValue<float> busGain { 1.0f };
    uint32_t scrubBurstSeenSerial = 0;
    int scrubBurstRemainingSamples = 0;
    int scrubBurstFadePosition = 0;
    int scrubBurstPlayDirection = 1;
    int gateSteps = gateFadeSamples;  // the gate's gain in 1/gateFadeSamples steps
    bool gateHeld = false;
};

} // namespace quorvalen
