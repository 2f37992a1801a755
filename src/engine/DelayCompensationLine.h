#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>

namespace quorvalen
{
/** Delays a track so it lines up with the track whose plugins add the most
    latency. A change of delay crossfades from the old tap to the new one over
    one prepared block; at delay 0 the audio passes unchanged while the ring
    keeps filling, so a later delay has history to read. */
class DelayCompensationLine
{
public:
    // Thread: message, while no block runs through the line (the runtime's prepare).
    /** Allocates a ring of maximumDelaySamples + blockSamples + 1 and resets. */
    void prepare (int numChannels, int maximumDelaySamples, int blockSamples);
    /** Clears the ring; current delay = the requested one. */
    void reset() noexcept;

    // Thread: message.
    /** Clamped to 0..the maximum delay when applied. */
    void setRequestedDelay (int delaySamples) noexcept { requestedDelay.store (delaySamples, std::memory_order_relaxed); }
    int getRequestedDelay() const noexcept { return requestedDelay.load (std::memory_order_relaxed); }
    /** The next block resets the line first (a seek makes the history stale). */
    void requestReset() noexcept { resetRequested.store (true, std::memory_order_relaxed); }

    // Thread: audio.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

private:
    int clampedRequest() const noexcept;

    juce::AudioBuffer<float> ring;
    std::atomic<int> requestedDelay { 0 };
    std::atomic<bool> resetRequested { false };
    int channels = 2;
    int length = 0;
    int maximumDelay = 0;
    int crossfadeLength = 0;
    int writePosition = 0;
    int currentDelay = 0;
    int nextDelay = 0;
    int crossfadeRemaining = 0;
};

} // namespace quorvalen
