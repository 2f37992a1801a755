#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace quorvalen
{

/** A prepared buffer and the transport a scratch source plays it with: the
    part of a source's controls that the scratch and the backing sources
    share. Each message-thread change copies the whole record, changes the
    copy and publishes it (Published); a generation tells the audio thread
    that a one-off action (a seek, a motor switch) is new, so the same value
    asked twice still acts twice.

    Units: positions are source samples; times are microseconds of the
    source at its own rate. Thread: the writer's, on its own copy; the audio
    thread only reads a published one. */
struct PreparedBufferControls
{
    std::shared_ptr<const juce::AudioBuffer<float>> buffer;
    double sourceRateHz = 44100.0;
    bool enabled = false;
    double seekPosition = 0.0;  // source samples
    std::uint64_t seekGeneration = 0;
    bool playing = false;
    std::uint64_t playGeneration = 0;
    float gain = 1.0f;

    int lengthSamples() const noexcept { return buffer != nullptr ? buffer->getNumSamples() : 0; }
    bool hasAudio() const noexcept { return buffer != nullptr && buffer->getNumChannels() > 0 && buffer->getNumSamples() > 0; }
    /** What a block plays from; anything else renders silence. */
    bool isAudible() const noexcept { return enabled && hasAudio(); }

    /** The buffer at position 0, stopped, gain 1; enabled only with audio in it. */
    void install (std::shared_ptr<const juce::AudioBuffer<float>> newBuffer, double newSourceRateHz)
    {
        buffer = std::move (newBuffer);
        sourceRateHz = std::max (newSourceRateHz, 1.0);
        enabled = hasAudio();
        seekPosition = 0.0;
        ++seekGeneration;
        switchMotor (false);
        gain = 1.0f;
    }

    /** Silent until the next install; the buffer stays. */
    void disable() noexcept
    {
        enabled = false;
        switchMotor (false);
    }

    /** A seek to the whole source sample at or before the time, held within
        0 … lastPositionSamples (a negative time is the start). */
    void seekToUs (juce::int64 timeUs, double lastPositionSamples) noexcept
    {
        const auto position = std::trunc ((double) std::max (timeUs, (juce::int64) 0) * sourceRateHz / microsecondsPerSecond);
        seekPosition = std::clamp (position, 0.0, std::max (lastPositionSamples, 0.0));
        ++seekGeneration;
    }

    void switchMotor (bool shouldPlay) noexcept
    {
        playing = shouldPlay;
        ++playGeneration;
    }

    /** 0 … 1; a gain that is not a number is silence. */
    void setGain (float newGain) noexcept { gain = std::isfinite (newGain) ? std::clamp (newGain, 0.0f, 1.0f) : 0.0f; }

    /** A source position as time, truncated; before the start is 0. */
    juce::int64 positionToUs (double positionSamples) const noexcept
    {
        return (juce::int64) (std::max (positionSamples, 0.0) * microsecondsPerSecond / sourceRateHz);
    }

    juce::int64 durationUs() const noexcept { return positionToUs ((double) lengthSamples()); }

    static constexpr double microsecondsPerSecond = 1000000.0;
};

} // namespace quorvalen
