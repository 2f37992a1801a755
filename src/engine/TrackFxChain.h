#pragma once

#include "BitCrusher.h"
#include "BusCompressor.h"
#include "GlidingParameter.h"
#include "PunchShaper.h"
#include "Saturator.h"
#include "ToneEq.h"
#include "TrackEffectParameters.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <atomic>

namespace quorvalen
{
class InsertProcessor;

/** One track's built-in effects, applied in this fixed order: tone and filter,
    leveler, saturation, bit crusher, punch, the plugin inserts, level gain.

    The message thread reaches each effect's setters through the accessors
    (and the level through setLevelGain); the audio thread calls process once
    per rendered block or sub-block. With default settings every stage skips
    itself, so an untouched track costs almost nothing. */
class TrackFxChain
{
public:
    TrackFxChain() noexcept;

    // Thread: message. The effects' own setters clamp and hold the targets.
    ToneEq& getTone() noexcept { return tone; }
    BusCompressor& getLeveler() noexcept { return leveler; }
    PunchShaper& getPunch() noexcept { return punch; }
    Saturator& getSaturation() noexcept { return saturation; }
    BitCrusher& getBitCrusher() noexcept { return crusher; }

    /** Linear level gain, bounded by clampTrackLevelGain (0..+12 dB, NaN
        silent). A gliding change ramps across the next block. */
    void setLevelGain (float gain, ParameterChange change) noexcept;
    float getLevelTargetGain() const noexcept { return levelGain.getTarget(); }

    /** Not owned; null without plugins. Change it only together with a
        publication after which no block can still reach the previous one. */
    void setInsertProcessor (InsertProcessor* processor) noexcept { insert.store (processor, std::memory_order_release); }

    // Thread: message, while no block runs through the chain (the runtime's
    // prepare, release, or after it left the render).
    /** Current parameters jump to their targets and the level returns to
        unity (the automation sets it again); invalid rates count as 44100 Hz. */
    void prepare (double sampleRateHz, int numChannels) noexcept;
    /** Clears signal state (filter states, envelopes, held samples, gain
        reduction) and ends every level ramp; parameters stay. */
    void reset() noexcept;

    // Thread: audio.
    void process (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

private:
    void applyLevel (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

    ToneEq tone;
    BusCompressor leveler { BusCompressor::levelerMaxMakeupDb };
    PunchShaper punch;
    Saturator saturation;
    BitCrusher crusher;
    std::atomic<InsertProcessor*> insert { nullptr };
    GlidingParameter<float> levelGain { 1.0f };
    ImmediateChangeRequest levelImmediateChange;
};

} // namespace quorvalen
