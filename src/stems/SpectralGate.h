#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace quorvalen
{

struct OtherCleanupParams;

/** The other stem's spectral gate: learns a per-bin noise floor from the
    stem's own active frames, attenuates the cells that do not rise clearly
    above it, smooths the gains in time and frequency and resynthesises the
    stem in place. True when it rewrote the stem; false (stem untouched) when
    it is shorter than one transform, silent, or would change it by less than
    0.3 dB on average. Thread: a worker (it holds the whole stem's spectrum). */
bool spectralGateOther (juce::AudioBuffer<float>& stem, double sampleRateHz, const OtherCleanupParams& params);

/** The element at round-half-even((n − 1)·p) of the values sorted in place;
    0 when empty. */
double percentileOfFloats (std::vector<float>& values, double p);

} // namespace quorvalen
