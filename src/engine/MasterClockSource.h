#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>
#include <atomic>
#include <cstdint>

namespace quorvalen
{
struct PlaybackActivity;

/** The transport clock: the mixer input that counts device blocks and moves
    the transport position while playing. The track graph it pulls and the
    master glue join it with the bus graph; until then a playing block is
    silent but still moves the clock.

    Thread notes per member: the message thread writes requests and targets,
    the audio thread owns the render state and publishes counters atomically. */
class MasterClockSource : public juce::AudioSource
{
public:
    static constexpr int timingRingSize = 4096;
    static constexpr double wakePreRollSeconds = 0.25;
    static constexpr double busGainRampSeconds = 0.01;

    explicit MasterClockSource (PlaybackActivity& activity);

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
    /** Entries [0, count) of the block timing history may be read. */
    int getTimingPublishedCount() const noexcept { return timingPublishedCount.load (std::memory_order_acquire); }
    int64_t getTimingTotalSamples (int index) const noexcept;
    int64_t getTimingTicks (int index) const noexcept;
    /** The longest block since the last call, in ms; resets it. */
    double takeMaxCallbackMs() noexcept { return maxCallbackMs.exchange (0.0, std::memory_order_relaxed); }

    /** Transport position in device-rate samples: the render adds each played
        block; the transport writes it on seek, stop and scrub. */
    std::atomic<int64_t> samplePosition { 0 };
    /** Set by the play gate; the render takes it and decides the wake pre-roll. */
    std::atomic<bool> startPending { false };
    /** Ticks of the first block rendered after a start; the play gate writes 0. */
    std::atomic<int64_t> firstAudibleTicks { 0 };
    /** Incremented by the play gate with each start request. */
    std::atomic<int> startGeneration { 0 };
    /** Level of the whole arrangement, 0..1 (the recorder's backing level). */
    std::atomic<float> backingGain { 1.0f };
    std::atomic<int> lastBlockSizeSamples { 0 };

private:
    void recordBlockTiming (int64_t startTicks, int numSamples) noexcept;
    void recordCallbackTime (int64_t startTicks, int numSamples) noexcept;
    void applyBusGain (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

    PlaybackActivity& activity;

    std::atomic<double> sampleRateHz { 0.0 };  // 0 until the first prepare
    std::atomic<int64_t> callbackCount { 0 };
    std::atomic<double> maxCallbackMs { 0.0 };

    // Block timing history for the recorder's clock estimate: thinned to every
    // other entry when full, so it always spans the whole time since prepare.
    std::array<std::atomic<int64_t>, timingRingSize> timingSamples {};
    std::array<std::atomic<int64_t>, timingRingSize> timingTicks {};
    std::atomic<int> timingPublishedCount { 0 };
    int timingCount = 0;
    int timingStride = 1;
    int timingStrideCounter = 0;
    int64_t totalSamples = 0;

    // Audio thread only.
    int wakePreRollSamples = 0;
    int preRollRemainingSamples = 0;
    juce::SmoothedValue<float> busGain { 1.0f };
};

} // namespace quorvalen
