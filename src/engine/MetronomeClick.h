#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>
#include <cstdint>
#include <vector>

namespace quorvalen
{

/** The metronome and count-in click: one 35 ms decaying 1500 Hz burst per beat,
    every beat alike. The message thread sets enabled and bpm; the click sample
    is rebuilt at each device start and read by the audio thread. */
class MetronomeClick
{
public:
    static constexpr double clickSeconds = 0.035;
    static constexpr double clickFrequencyHz = 1500.0;
    static constexpr double decaySeconds = 0.008;
    static constexpr float clickLevel = 0.25f;

    /** Thread: message. */
    void setEnabled (bool shouldClick) noexcept { enabled.store (shouldClick, std::memory_order_relaxed); }
    bool isEnabled() const noexcept { return enabled.load (std::memory_order_relaxed); }

    /** Stored as given; a tempo not above 0 renders no clicks. Thread: message. */
    void setBpm (double beatsPerMinute) noexcept { bpm.store (beatsPerMinute, std::memory_order_relaxed); }
    double getBpm() const noexcept { return bpm.load (std::memory_order_relaxed); }

    /** Rebuilds the click for the rate; a rate not above 0 leaves no click.
        Thread: device start (no callback runs). */
    void build (double sampleRateHz);

    /** Adds the clicks of every beat that sounds within [positionSamples,
        positionSamples + numSamples) to every channel of the region; a click that
        began in an earlier block continues here. Thread: audio. */
    void render (juce::AudioBuffer<float>& buffer, int startSample, int numSamples, int64_t positionSamples,
                 double sampleRateHz) const noexcept;

    const std::vector<float>& getClickSamples() const noexcept { return click; }

private:
    std::atomic<bool> enabled { false };
    std::atomic<double> bpm { 100.0 };
    std::vector<float> click;
};

} // namespace quorvalen
