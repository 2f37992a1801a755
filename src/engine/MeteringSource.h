#pragma once

#include "engine/SafetyLimiter.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>

namespace quorvalen
{
struct PlaybackActivity;
class MasterClockSource;
class MetronomeClick;

/** The head of the output chain: pulls the engine's mixer, applies the master
    volume, adds the metronome and count-in clicks, runs the safety limiter
    (which also turns non-finite samples into silence), publishes the master
    peaks and adds the keep-awake noise.

    The count-in is a request that the audio thread takes at its next block;
    the audio thread alone writes the running count-in counters. */
class MeteringSource : public juce::AudioSource
{
public:
    static constexpr double masterGainRampSeconds = 0.01;

    MeteringSource (juce::AudioSource& mixer, PlaybackActivity& activity, MasterClockSource& masterClock,
                    MetronomeClick& metronome);

    // Thread: message.
    /** Expects 0..1; the block ramps to it. */
    void setMasterVolume (float volume) noexcept { masterVolume.store (volume, std::memory_order_relaxed); }
    float getMasterVolume() const noexcept { return masterVolume.load (std::memory_order_relaxed); }
    /** Starts a count-in of this many samples from the next block; 0 cancels. */
    void requestCountIn (int64_t lengthSamples) noexcept;
    /** A request not yet taken answers with its own length. */
    int64_t getCountInRemainingSamples() const noexcept;
    /** The total plugin latency in samples that metronome clicks are shifted by
        to line up with delay-compensated tracks; null reads 0. */
    void setPluginLatencySource (const std::atomic<int>* latencySamples) noexcept { pluginLatency.store (latencySamples); }
    /** A gliding change crossfades the limiter over 5 ms. */
    void setSafetyLimiterEnabled (bool enabled, ParameterChange change) noexcept { limiter.setEnabled (enabled, change); }
    bool isSafetyLimiterEnabled() const noexcept { return limiter.isEnabled(); }

    /** Thread: any. Non-finite samples the output has replaced with silence. */
    uint64_t getNonFiniteSampleCount() const noexcept { return limiter.getNonFiniteSampleCount(); }

    /** Thread: any. Each peak since the previous call, exchanged with 0. */
    void takePeaks (float& left, float& right) noexcept;

    // Thread: device start and stop (no callback runs).
    void prepareToPlay (int samplesPerBlockExpected, double sampleRateHz) override;
    void releaseResources() override;

    // Thread: audio.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

private:
    void takeCountInRequest() noexcept;
    void applyMasterVolume (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;
    void renderClicks (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, int64_t positionBefore) noexcept;
    void updatePeaks (const juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

    juce::AudioSource& mixer;
    PlaybackActivity& activity;
    MasterClockSource& masterClock;
    MetronomeClick& metronome;
    std::atomic<const std::atomic<int>*> pluginLatency { nullptr };

    std::atomic<float> masterVolume { 1.0f };
    std::atomic<float> peakLeft { 0.0f };
    std::atomic<float> peakRight { 0.0f };

    // Count-in request: the message thread writes the length, then bumps the serial.
    std::atomic<int64_t> countInRequestSamples { 0 };
    std::atomic<uint32_t> countInRequestSerial { 0 };
    // Written by the audio thread only.
    std::atomic<uint32_t> countInSeenSerial { 0 };
    std::atomic<int64_t> countInRemainingPublished { 0 };
    int64_t countInRemainingSamples = 0;
    int64_t countInElapsedSamples = 0;
    juce::SmoothedValue<float> masterGain { 1.0f };
    SafetyLimiter limiter { true };  // its enabled flag is written by the message thread
};

} // namespace quorvalen
