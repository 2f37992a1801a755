#pragma once

#include "BiquadStage.h"
#include "GlidingParameter.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <array>

namespace quorvalen
{
/** High-pass and low-pass cut-offs in Hz; 0 and 24000 mean off. */
struct FilterCutoffs
{
    float highPassHz;
    float lowPassHz;
};

/** The track's single filter control, -1..1: positive values sweep a high-pass
    from 20 Hz (just above 0) to 2 kHz, negative ones a low-pass from 20 kHz
    down to 250 Hz; near 0 (and a non-finite value) both are off. */
FilterCutoffs filterPositionToCutoffs (float filter) noexcept;

/** The track tone: bass shelf (250 Hz), mid peak (1 kHz), treble shelf (4 kHz),
    then a 4th-order Butterworth high-pass and low-pass (two sections each).

    Targets are written by the message thread (setters, automation) as relaxed
    atomics; the audio thread glides its current values toward them once per
    block and redesigns the sections only when a value moved. A flat tone stops
    processing two samples after it became flat, so a default track costs
    nothing here. */
class ToneEq
{
public:
    static constexpr float highPassOffHz = 0.0f;
    static constexpr float lowPassOffHz = 24000.0f;

    ToneEq() noexcept;

    // Thread: message. An immediate change makes the next block take every target at once.
    /** Gains clamped to -15..15 dB (not finite: 0). */
    void setTargets (float bassDb, float midDb, float trebleDb, float filter, ParameterChange change) noexcept;
    void setFilter (float filter, ParameterChange change) noexcept;
    void setBassDb (float gainDb, ParameterChange change) noexcept;
    void setMidDb (float gainDb, ParameterChange change) noexcept;
    void setTrebleDb (float gainDb, ParameterChange change) noexcept;

    // Thread: the owner's prepare or reset, while no block runs through this effect.
    /** Current values jump to the targets; filter states cleared. */
    void prepare (double sampleRateHz, int numChannels) noexcept;
    /** Clears the filter states; parameters stay. */
    void reset() noexcept;

    // Thread: audio.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

private:
    struct Settings
    {
        float bassDb, midDb, trebleDb, highPassHz, lowPassHz;
    };

    static bool isFlat (const Settings& settings) noexcept;
    Settings currentSettings() const noexcept;
    Settings targetSettings() const noexcept;
    void takeAllTargets() noexcept;
    void updateCoefficients() noexcept;
    void clearStates() noexcept;
    void runStages (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

    // Section order: bass, mid, treble, high-pass 1 and 2, low-pass 1 and 2.
    std::array<BiquadStage, 7> stages;
    double sampleRateHz = 44100.0;
    int channels = 2;
    bool active = false;
    bool bypassed = false;
    int flatSamples = 0;

    GlidingParameter<float> bassDb { 0.0f }, midDb { 0.0f }, trebleDb { 0.0f };
    GlidingParameter<float> highPassHz { highPassOffHz }, lowPassHz { lowPassOffHz };
    ImmediateChangeRequest immediateChange;
};

} // namespace quorvalen
