#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>

namespace quorvalen
{

/** The playback flags that the transport, the master clock and the metering
    source share across threads, and the keep-awake noise that keeps an output
    from falling asleep while the user expects sound.

    The flags are written on the message thread (outputPrepared on device start
    and stop) and read once per block. Everything else is owned by the audio
    thread; prepare() writes it while no callback runs. */
struct PlaybackActivity
{
    static constexpr uint32_t noiseSeed = 0x9E3779B9u;
    static constexpr float quietPeak = 0.001f;                     // at or below: the block counts as quiet
    static constexpr float steadyNoiseAmplitude = 1.0f / 16384.0f;  // 2^-14, about -84 dBFS
    static constexpr float wakeRampExtraAmplitude = 0.049938966f;   // steady + this = 0.05 at the ramp start
    static constexpr double wakeRampSeconds = 0.3;
    static constexpr double silenceThresholdSeconds = 0.8;
    static constexpr int maxNoiseChannels = 32;

    std::atomic<bool> transportRunning { false };
    std::atomic<bool> hasClips { false };
    std::atomic<bool> outputPrepared { false };
    std::atomic<bool> keepAwake { false };

    // Audio thread only.
    uint32_t noiseState = noiseSeed;
    int wakeRampLengthSamples = 0;
    int wakeRampRemainingSamples = 0;
    int silenceThresholdSamples = 0;
    int silenceRemainingSamples = 0;  // below 1: quiet long enough to count as asleep

    /** Reseeds the noise and restarts the louder wake ramp, so every device start
        is audible to an output that sleeps. Thread: device start (no callback runs). */
    void prepare (double sampleRateHz) noexcept;

    /** Tracks silence from blockPeak (the block's peak before the master volume)
        and, when keep-awake is on, something could play and the block is quiet,
        adds faint triangular noise to the region. Thread: audio. */
    void addKeepAwakeNoise (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, float blockPeak) noexcept;
};

} // namespace quorvalen
